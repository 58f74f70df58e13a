// A pseudo-terminal pair standing in for a serial line: the program opens the device end
// (mapped to a COM port in the test's registry), the test talks on the other end.
#pragma once

#include <QByteArray>
#include <QString>
#include <atomic>
#include <functional>
#include <mutex>
#include <vector>
#include <thread>

namespace vb::testing {

class PtyPair {
public:
    // Maps COM<com_port> to the device end.
    explicit PtyPair(int com_port);
    ~PtyPair();
    PtyPair(const PtyPair&) = delete;
    PtyPair& operator=(const PtyPair&) = delete;

    QString device() const { return device_; }
    void write(const QByteArray& bytes);
    // Reads until `count` bytes came or `timeout_ms` passed.
    QByteArray read(int count, int timeout_ms = 5000);
    // Reads up to and including `terminator`.
    QByteArray read_until(char terminator, int timeout_ms = 5000);

    // Answers every line ending in CR on a thread of its own: the responder's result is
    // written back unless empty. Stops with the pair.
    void serve(std::function<QByteArray(const QByteArray& line)> responder);
    std::vector<QByteArray> lines_served() const;

private:
    int com_port_;
    int master_ = -1;
    int slave_ = -1;  // held open so the line stays up between opens of the device end
    QString device_;
    std::thread server_;
    std::atomic<bool> stop_{false};
    mutable std::mutex lock_;
    std::vector<QByteArray> served_;
};

}  // namespace vb::testing
