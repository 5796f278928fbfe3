// The error codes a host returns from its callback, and the exception vlsim
// uses to carry one out of the code that detects it.
//
// The library turns a code into a fault with its own fixed message; the
// detail text stays in the station (its log line and GetStatus).
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace vlx::sim {

enum HostError : int32_t {
    kNoError = 0,
    kCommandPending = 1,
    kDatabaseNotOpen = 2,
    kRecordNotFound = 3,
    kNonNumericData = 4,
    kNoCommandData = 5,
    kCannotFindDatabase = 6,
    kFieldTooLong = 7,
    kInvalidTemplate = 8,
    kNoMatchingRecord = 9,
    kInvalidDataType = 10,
    kNoRecordsSelected = 11,
    kFileNotFound = 12,
    kAtFirstRecord = 13,
    kAtLastRecord = 14,
    kRecordExists = 15,
    kInsertFailed = 16,
    kServerModeFailed = 18,
    kFocusFailed = 19,
    kVideoNotAvailable = 20,
    kPrintingNotAvailable = 21,
    kTwainNotAvailable = 22,
    kSignatureNotAvailable = 23,
    kDataSourceError = 24,
    kBitmapNotAvailable = 26,
    kIndexOutOfRange = 27,
    kInvalidTemplateNumber = 28,
    kFingerprintNotAvailable = 29,
    kDatakeyMissing = 30,
    kUnknownFieldName = 31,
    kNoPendingCommandStatus = 32,
    kUpdateFailed = 34,
    kInvalidServerModeKey = 35,
    kInvalidEditData = 36,
    kInvalidImageType = 37,
    kNoDoubleSidedBadge = 38,
    kNoPhoto = 39,
    kNoSignature = 40,
    kNoFingerprint = 41,
    kFeatureNotAvailable = 43,
};

// A command that fails: the code for the library and a detail for people.
class HostFailure : public std::runtime_error {
public:
    HostFailure(HostError code, const std::string& detail)
        : std::runtime_error(detail), code_(code) {}
    HostError code() const { return code_; }

private:
    HostError code_;
};

}  // namespace vlx::sim
