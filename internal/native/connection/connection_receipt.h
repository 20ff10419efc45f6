// The receipt status query's checks: the form of the question and the answer
// the service gives, member by member.
#pragma once

#include <cstddef>

#include "fault/fault.h"
#include "native/connection/connection.h"
#include "protocol/json.h"

namespace nimbra::native {

// Largest answer of the receipt-status service, in bytes.
inline constexpr std::size_t kReceiptStatusAnswerLimit = 32'768;
// Largest challenge text accepted, in bytes.
inline constexpr std::size_t kMaxReceiptChallengeBytes = 8'192;

// Kind "choice-snapshot", snapshot and version ids in UUID form, the request
// hash 64 lower-case hex digits.
bool receiptOperationValid(const ReceiptOperation& operation);

// The receipt answer names the operation, the owner-only audience and no
// access, and has exactly the members of its state. Failures (409):
// receipt_status_receipt_mismatch, receipt_status_response_invalid.
Result<void> validateConnectionReceipt(const protocol::Value& answer, const ReceiptOperation& operation);

}  // namespace nimbra::native
