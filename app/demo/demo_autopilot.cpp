// Demo only: when PELL_DEMO_AUTOPILOT names a firmware image, the demo picks that image in the
// file dialog, presses "Upgrade" once the simulated device is connected and quits after the
// upgrade (exit code 0 after a success, 1 after a failure). With PELL_DEMO_SCREENSHOT set it
// first saves a picture of the window there; with PELL_DEMO_STAY_OPEN set the window stays
// open after the upgrade, for whoever closes it. This file is linked into the demo only, never
// into the product.
#include "mainwindow.h"

#include <QApplication>
#include <QCoreApplication>
#include <QFileDialog>
#include <QFileInfo>
#include <QFont>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPainter>
#include <QPixmap>
#include <QPushButton>
#include <QTimer>

#include <cstdio>

namespace
{

const int POLL_MS = 100;
const int DEADLINE_MS = 60000;
const int SETTLE_MS = 300;
const int TITLE_BAR_HEIGHT = 30;

class Autopilot : public QObject
{
  public:
    Autopilot(const QString &image, const QString &screenshot, bool stay_open)
        : QObject(qApp), image_(QFileInfo(image).absoluteFilePath()), screenshot_(screenshot),
          stay_open_(stay_open)
    {
        connect(&poll_, &QTimer::timeout, this, &Autopilot::step);
        poll_.start(POLL_MS);
        if (!stay_open_)
            QTimer::singleShot(DEADLINE_MS, this, [] { finish(3, "gave up waiting"); });
    }

  private:
    enum class Stage { WaitConnected, WaitUpgradeEnabled, WaitOutcome, Done };

    static void finish(int code, const char *why)
    {
        std::fprintf(stderr, "demo autopilot: %s\n", why);
        QCoreApplication::exit(code);
    }

    static MainWindow *window()
    {
        for (QWidget *widget : QApplication::topLevelWidgets())
            if (auto *main = qobject_cast<MainWindow *>(widget))
                return main;
        return nullptr;
    }

    static QString status(MainWindow *main)
    {
        auto *label =
            main->centralWidget()->findChild<QLabel *>(QString(), Qt::FindDirectChildrenOnly);
        return label ? label->text() : QString();
    }

    // The line under the status.
    static QString detail(MainWindow *main)
    {
        const auto labels =
            main->centralWidget()->findChildren<QLabel *>(QString(), Qt::FindDirectChildrenOnly);
        return labels.size() > 1 ? labels.at(1)->text() : QString();
    }

    static QPushButton *button(MainWindow *main, bool upgrade)
    {
        const auto buttons = main->centralWidget()->findChildren<QPushButton *>(
            QString(), Qt::FindDirectChildrenOnly);
        for (QPushButton *b : buttons)
            if ((b->text() == "Upgrade") == upgrade)
                return b;
        return nullptr;
    }

    // Answers the file dialog as a user would, once it is up: types the image's whole path
    // into the file name field and accepts. Tries again until the dialog has taken it.
    void choose_image_when_dialog_opens()
    {
        QTimer::singleShot(POLL_MS, this, [this] {
            QWidget *modal = QApplication::activeModalWidget();
            if (auto *box = qobject_cast<QMessageBox *>(modal)) {
                box->reject(); // e.g. a file that vanished meanwhile; the deadline ends it
            } else if (auto *dialog = qobject_cast<QFileDialog *>(modal)) {
                if (auto *name_field = dialog->findChild<QLineEdit *>("fileNameEdit"))
                    name_field->setText(image_);
                else
                    dialog->selectFile(image_);
                static_cast<QDialog *>(dialog)->accept();
                if (!dialog->isVisible())
                    return;
            }
            choose_image_when_dialog_opens();
        });
    }

    void step()
    {
        MainWindow *main = window();
        if (!main)
            return;
        switch (stage_) {
        case Stage::WaitConnected:
            if (status(main) != "Connected")
                return;
            stage_ = Stage::WaitUpgradeEnabled;
            choose_image_when_dialog_opens();
            poll_.stop(); // the click below runs the dialog's own event loop
            button(main, false)->click();
            poll_.start();
            return;
        case Stage::WaitUpgradeEnabled: {
            QPushButton *upgrade = button(main, true);
            if (!upgrade || !upgrade->isEnabled())
                return;
            stage_ = Stage::WaitOutcome;
            upgrade->click(); // the upgrade runs on while the window stays live
            return;
        }
        case Stage::WaitOutcome: {
            // Over once "Load File" is back: the window then holds the device again.
            const QString now = status(main);
            if (now == "Upgrading...Please Wait" || !button(main, false)->isEnabled())
                return;
            stage_ = Stage::Done;
            poll_.stop();
            const bool success = now == "Upgrading...Success";
            QTimer::singleShot(SETTLE_MS, this,
                               [this, main, success] { save_and_quit(main, success); });
            return;
        }
        case Stage::Done:
            return;
        }
    }

    // The window's own pixels carry no title bar, so one with the window title is drawn on top.
    // The picture shows the outcome, a failure with its reason too.
    void save_and_quit(MainWindow *main, bool success)
    {
        std::printf("demo autopilot: title \"%s\", status \"%s\", detail \"%s\"\n",
                    main->windowTitle().toUtf8().constData(), status(main).toUtf8().constData(),
                    detail(main).toUtf8().constData());
        std::fflush(stdout);
        if (!screenshot_.isEmpty() && !save_screenshot(main)) {
            finish(1, "could not write the screenshot");
            return;
        }
        if (stay_open_) {
            std::fprintf(stderr, "demo autopilot: %s, the window stays open\n",
                         success ? "upgrade done" : "the upgrade failed");
            return;
        }
        if (success)
            finish(0, "upgrade done");
        else
            finish(1, "the upgrade failed");
    }

    bool save_screenshot(MainWindow *main)
    {
        const QPixmap body = main->grab();
        const qreal ratio = body.devicePixelRatio();
        const int width = qRound(body.width() / ratio);
        const int height = qRound(body.height() / ratio);

        QImage picture(width, height + TITLE_BAR_HEIGHT, QImage::Format_ARGB32);
        picture.fill(QColor(0x3c, 0x3f, 0x41));
        QPainter painter(&picture);
        QFont font = main->font();
        font.setBold(true);
        painter.setFont(font);
        painter.setPen(Qt::white);
        painter.drawText(QRect(0, 0, width, TITLE_BAR_HEIGHT), Qt::AlignCenter,
                         main->windowTitle());
        painter.drawPixmap(QRect(0, TITLE_BAR_HEIGHT, width, height), body);
        painter.end();
        return picture.save(screenshot_, "PNG");
    }

    QString image_;
    QString screenshot_;
    bool stay_open_;
    QTimer poll_;
    Stage stage_ = Stage::WaitConnected;
};

void start_autopilot()
{
    const QString image = qEnvironmentVariable("PELL_DEMO_AUTOPILOT");
    if (image.isEmpty())
        return;
    new Autopilot(image, qEnvironmentVariable("PELL_DEMO_SCREENSHOT"),
                  qEnvironmentVariableIsSet("PELL_DEMO_STAY_OPEN"));
}

} // namespace

Q_COREAPP_STARTUP_FUNCTION(start_autopilot)
