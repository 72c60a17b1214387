// The upgrader's one window: connection watch, firmware file choice and the upgrade action.
#pragma once

#include <QMainWindow>
#include <QString>

class QGridLayout;
class QLabel;
class QProgressBar;
class QPushButton;
class QTimer;
class QWidget;
struct dev_handle;

class MainWindow : public QMainWindow
{
    Q_OBJECT

  public:
    MainWindow(QWidget *parent = nullptr);
    ~MainWindow();

  private slots:
    void on_click();
    void upgrade_click();
    void timerTop();

  private:
    void version();
    int download_ready();

    QWidget *central_widget;
    QGridLayout *grid_layout;
    QLabel *status_label;
    QProgressBar *progress_bar;
    QTimer *timer;
    QPushButton *load_button;
    QPushButton *upgrade_button;
    dev_handle *handle;
    QString file_name;
    // Set for the span of firmware_upgrade: a release of "Upgrade" that the progress
    // callback's event processing delivers must not start a second upgrade.
    bool upgrading = false;

    friend class MainWindowTest;
};

// Progress callback of firmware_upgrade; `context` is the window's progress bar.
void update_progress_bar(int percent, void *context);
