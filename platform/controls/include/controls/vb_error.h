// A run-time error as the hosted controls raise it: a number and a description.
#pragma once

#include <QString>
#include <stdexcept>

namespace vb {

class VbError : public std::runtime_error {
public:
    VbError(long number, const QString& description)
        : std::runtime_error(description.toStdString()),
          number_(number),
          description_(description) {}
    long number() const { return number_; }
    const QString& description() const { return description_; }

private:
    long number_;
    QString description_;
};

// Numbers the controls and the runtime raise.
inline constexpr long kErrInvalidCall = 5;
inline constexpr long kErrOverflow = 6;
inline constexpr long kErrSubscript = 9;
inline constexpr long kErrDivisionByZero = 11;
inline constexpr long kErrTypeMismatch = 13;
inline constexpr long kErrDeviceIO = 57;
inline constexpr long kErrPathFileAccess = 75;
inline constexpr long kErrInvalidProperty = 380;

[[noreturn]] void RaiseError(long number);  // raises with the runtime's own text for the number

}  // namespace vb
