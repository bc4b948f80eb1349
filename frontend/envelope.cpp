/*
 * Builds the answer body and status from what a handler returned. An error is looked at first,
 * then a missing value, and only then is the value written out under its key. The overloads taking
 * a result struct deal with a value that failed to convert, then pass its fields to the longer
 * overloads, which deal with a value that fails while its text is written.
 */
#include "frontend/envelope.h"

#include "frontend/communication/json_text.h"
#include "logger/logger.h"

namespace frontend {
namespace {

Answer Success(std::string_view jsonKey, const Json& value, base::Error* encode_error) {
  std::string body;
  // The punctuation takes 6 bytes, so a value of up to 58 bytes fits without the body growing; a
  // longer one only costs reallocation.
  body.reserve(jsonKey.size() + 64);
  body += "{\"";
  body += jsonKey;  // as given: keys are the handlers' own constant names
  body += "\": ";
  *encode_error = communication::AppendJson(value, &body);
  body += '}';
  return Answer(std::move(body), 200);
}

Answer FailureAnswer(int status) { return Answer(std::string(kFailureEnvelope), status); }

}  // namespace

Answer handleResponse(std::string_view jsonKey, const std::optional<Json>& value, const base::Error& error) {
  if (error.failed()) {
    logger::Warn("{}\r\n", error.message());
    return FailureAnswer(200);
  }
  if (!value.has_value()) return Answer("{}", 200);
  base::Error encode_error;
  Answer answer = Success(jsonKey, *value, &encode_error);
  // The body may stop in the middle of a value here, so it is dropped whole.
  if (encode_error.failed()) {
    logger::Warn("{}\r\n", encode_error.message());
    return FailureAnswer(200);
  }
  return answer;
}

Answer handleResponse(const HandlerResult& result) {
  // After a failed conversion the value is absent, so without this check the answer would be {}. A
  // handler's own error takes precedence.
  if (result.error.ok() && result.encodeError.failed()) {
    logger::Warn("{}\r\n", result.encodeError.message());
    return FailureAnswer(200);
  }
  return handleResponse(result.jsonKey, result.value, result.error);
}

namespace {

// The text is logged in both cases. When shown, it is the whole body as plain text, without a JSON
// envelope.
Answer ShownFailure(const base::Error& error, bool shouldShow) {
  logger::Warn("{}\r\n", error.message());
  if (shouldShow) return Answer(error.message(), 400);
  return FailureAnswer(500);
}

}  // namespace

Answer handleResponseShowError(std::string_view jsonKey, const std::optional<Json>& value, const base::Error& error,
                               bool shouldShow) {
  if (error.failed()) return ShownFailure(error, shouldShow);
  if (!value.has_value()) return Answer("{}", 200);
  base::Error encode_error;
  Answer answer = Success(jsonKey, *value, &encode_error);
  if (encode_error.failed()) return ShownFailure(encode_error, shouldShow);
  return answer;
}

Answer handleResponseShowError(const ShowErrorResult& result) {
  if (result.error.ok() && result.encodeError.failed()) return ShownFailure(result.encodeError, result.shouldShow);
  return handleResponseShowError(result.jsonKey, result.value, result.error, result.shouldShow);
}

}  // namespace frontend
