// The exception classes of the whole system.
//
// Every error raised by the library derives from vlx::Exception, which carries
// one 8-bit message text. Errors never cross the C boundary of the host
// bridge: the exported C functions catch them and return plain C results.
#pragma once

#include <exception>
#include <string>
#include <string_view>
#include <utility>

#include "platform/Export.h"

namespace vlx {

// The general exception class: a message and nothing else.
class VLX_API Exception : public std::exception {
public:
    explicit Exception(std::string message) : FMessage(std::move(message)) {}
    const char* what() const noexcept override { return FMessage.c_str(); }
    const std::string& Message() const noexcept { return FMessage; }

private:
    std::string FMessage;
};

// A text that does not convert to a number, a boolean or a date and time.
class VLX_API EConvertError : public Exception {
public:
    using Exception::Exception;
};

// An index outside the bounds of a list.
class VLX_API EListError : public Exception {
public:
    using Exception::Exception;
};

// A file that cannot be opened, created, read or written; the message names
// the file and the operating system's reason.
class VLX_API EFileError : public Exception {
public:
    using Exception::Exception;
};

// Raises EFileError with the message: what, the file name in double quotes,
// a colon and the reason ("Cannot open file "a.csh": No such file or
// directory"). The first form takes the reason as a text, the second the C
// library's error number (errno), whose text it uses.
[[noreturn]] VLX_API void RaiseFileError(std::string_view what, const std::string& fileName,
                                         std::string_view reason);
[[noreturn]] VLX_API void RaiseFileError(std::string_view what, const std::string& fileName,
                                         int err);

// A stream that cannot be read or grown.
class VLX_API EStreamError : public Exception {
public:
    using Exception::Exception;
};

}  // namespace vlx
