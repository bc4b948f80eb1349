// The JSON bridges: JSON text and decoded JSON values to Lisp cells and back.
//
// Two flavours differ in what a JSON object becomes. In the association-list
// flavour it is an association list keyed by String cells (device settings
// and device data use it); in the frame flavour it is a frame whose slot
// names are the member names followed by ":" (game events, `json->lisp`,
// `lisp->json`, device functions answering in JSON).
//
// Numbers pass through double precision: a number without a fractional part
// becomes an Integer (so 2^53 + 1 reads as 2^53), any other a single-precision
// Float. Written text is compact, object members come in ascending byte order
// of their names, floats are written as the shortest text that reads back as
// the same single-precision value ("2", "0.1", "1e+06").
//
// The two writers write the same text: each also writes what only its twin
// reads (Floats, Booleans and frames in association lists, association
// lists among frames) rather than dropping such a value into an empty
// string. Function slots of frames are left out.
//
// Nothing here ends the process or throws: badly formed, too deeply nested
// or cyclic input comes back as an error (or, where the caller has no error
// to look at, as the documented empty value).
//
// Thread-safety: no state; the cells and frames handed in must not be changed
// by another task during the call.
#ifndef ZEL_OSTRUM_JSON_H_
#define ZEL_OSTRUM_JSON_H_

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

#include "base/error.h"
#include "ostrum/data.h"

namespace ostrum {

// How deep arrays and objects may nest, read or written. Deeper data would
// exhaust a task's stack in every later recursive walk; it is refused.
inline constexpr int kMaxJsonDepth = 512;

// ---- Association-list flavour -------------------------------------------

// Badly formed text gives the error "Badly formed json: '<text>'".
base::Result<Data*> JsonStringToLisp(std::string_view text);
// A tree nested deeper than kMaxJsonDepth gives an error.
base::Result<Data*> JsonToLisp(const nlohmann::json& value);
base::Result<Data*> JsonToLisp(const nlohmann::ordered_json& value);
// Cells that have no JSON form become the empty string; a cyclic or too
// deeply nested value gives an error.
base::Result<nlohmann::json> LispToJson(Data* d);
// The empty text when the value cannot be written (NaN or infinite Float,
// cycle, nesting beyond kMaxJsonDepth).
std::string LispToJsonString(Data* d);

// ---- Frame flavour -------------------------------------------------------

// Badly formed text gives a new empty frame, after writing
// "Returning empty frame because of badly formed json: '<text>'\n --> <why>\n"
// to standard output.
Data* JsonStringToLispWithFrames(std::string_view text);
// The same without the message: the error says what is wrong.
base::Result<Data*> JsonStringToLispWithFramesOrError(std::string_view text);
base::Result<Data*> JsonToLispWithFrames(const nlohmann::json& value);
base::Result<Data*> JsonToLispWithFrames(const nlohmann::ordered_json& value);
base::Result<nlohmann::json> LispWithFramesToJson(Data* d);
std::string LispWithFramesToJsonString(Data* d);
// The same with the reason when the value cannot be written.
base::Result<std::string> LispWithFramesToJsonText(Data* d);

// ---- Writing a decoded tree ----------------------------------------------

// The tree as compact text with the float and member-order rules above
// (floats held in the tree are written as single precision). Fails on a
// NaN or infinite number.
base::Result<std::string> WriteJson(const nlohmann::json& value);

// ---- Transforms ----------------------------------------------------------

// Evaluates `transform` in the global environment and applies its value to
// the two values (node parent) in the global environment. The node and its
// parent are passed as values: a node that is a list is not evaluated as a
// call. An absent node or parent is passed as an empty list.
base::Result<Data*> TransformJson(Data* transform, Data* node, Data* parent);
// The same with one value (a field's value on its way out to JSON).
base::Result<Data*> TransformJson(Data* transform, Data* value);

}  // namespace ostrum

#endif  // ZEL_OSTRUM_JSON_H_
