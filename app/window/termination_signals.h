// SIGINT and SIGTERM as a Qt signal on the thread that made the object: the handler only writes
// the signal's number into a socket pair, which a QSocketNotifier reads in the event loop.
#pragma once

#include <QObject>

class QSocketNotifier;

class TerminationSignals : public QObject
{
    Q_OBJECT

  public:
    // Installs the handlers; one object at a time in a process.
    explicit TerminationSignals(QObject *parent = nullptr);
    // Puts the default handlers back and closes the pair.
    ~TerminationSignals() override;

    // The handlers are in place.
    bool installed() const { return notifier_ != nullptr; }
    // The last signal received, 0 before any.
    int received() const { return received_; }
    // Ends the process by the received signal under its default action, so that whoever
    // started the program sees how it ended; returns when none was received.
    void end_by_received_signal() const;

  signals:
    // SIGINT or SIGTERM arrived.
    void arrived(int signal_number);

  private:
    void drain();

    QSocketNotifier *notifier_ = nullptr;
    int received_ = 0;
};
