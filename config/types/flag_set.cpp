/*
 * Turns an argument list into values written straight into the callers' variables, and builds the
 * usage listing from the same declarations. Flags are declared first: String and Bool fill a Flag
 * with a pointer to the target, and Declare checks the name before storing it in the map. Parse
 * then walks the arguments with an index that ParseOne moves forward, until ParseOne returns false
 * or nothing is left. The targets are raw pointers, so they must stay alive for as long as the set
 * is parsed.
 */
#include "config/types/flag_set.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "config/appsetting/app_setting.h"

namespace config::types {

namespace {

// A text in double quotes with the usual backslash escapes, as the usage
// listing and the error lines show values.
std::string Quote(std::string_view text) {
  std::string out = "\"";
  // The byte is read as unsigned so that bytes from 0x80 up, as in UTF-8 text, pass through; as
  // negative chars they would fall under the 0x20 test. Byte 0x01 comes out as \x01.
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\x{:02x}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace

FlagSet::FlagSet(std::string program_name) : program_name_(std::move(program_name)) {}

base::Error FlagSet::Declare(std::string name, Flag flag) {
  // These names could not be matched later: ParseOne strips the dashes and cuts at "=", so a flag
  // named "a=b" would be looked up as "a".
  if (name.empty() || name[0] == '-' || name.find('=') != std::string::npos) {
    return base::Error::Format("flag {} has an invalid name", Quote(name));
  }
  if (flags_.count(name) != 0) return base::Error::Format("flag redefined: {}", name);
  flags_.emplace(std::move(name), std::move(flag));
  return {};
}

base::Error FlagSet::String(std::string name, std::string default_value, std::string usage,
                            std::string* target) {
  Flag flag;
  flag.usage = std::move(usage);
  flag.default_text = default_value;
  flag.string_target = target;
  base::Error error = Declare(std::move(name), std::move(flag));
  // The target is written only once the name is accepted, so a refused declaration leaves the
  // caller's variable alone.
  if (error.ok()) *target = std::move(default_value);
  return error;
}

base::Error FlagSet::Bool(std::string name, bool default_value, std::string usage, bool* target) {
  Flag flag;
  flag.is_bool = true;
  flag.usage = std::move(usage);
  flag.default_text = default_value ? "true" : "false";
  flag.bool_target = target;
  base::Error error = Declare(std::move(name), std::move(flag));
  if (error.ok()) *target = default_value;
  return error;
}

FlagSet::ParseResult FlagSet::Parse(const std::vector<std::string>& args) {
  // Set before any argument is looked at, so Parsed() is true after a failed parse too.
  parsed_ = true;
  ParseResult result;
  std::size_t index = 0;
  while (index < args.size()) {
    if (!ParseOne(args, &index, &result)) break;
  }
  // The index stands on a plain argument, which is kept, but past a lone "--", which is dropped.
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(std::min(index, args.size())),
               args.end());
  return result;
}

// False means either a normal end or a failure; only the outcome in *result, untouched at a normal
// end, tells them apart.
bool FlagSet::ParseOne(const std::vector<std::string>& args, std::size_t* index,
                       ParseResult* result) {
  const std::string& arg = args[*index];
  if (arg.size() < 2 || arg[0] != '-') return false;
  std::size_t dashes = 1;
  if (arg[1] == '-') {
    dashes = 2;
    if (arg.size() == 2) {  // "--" ends the flags and is consumed
      ++*index;
      return false;
    }
  }
  std::string name = arg.substr(dashes);
  if (name.empty() || name[0] == '-' || name[0] == '=') {
    *result = {Outcome::kError, fmt::format("bad flag syntax: {}", arg)};
    return false;
  }
  // Moved on before the value is looked for, so that args[*index] below is the argument after the
  // flag.
  ++*index;

  bool has_value = false;
  std::string value;
  // Only the first "=" splits: "-dataPath=/d=e" gives "/d=e". has_value keeps "-dataPath=", an
  // empty value, apart from a missing one.
  if (auto eq = name.find('=', 1); eq != std::string::npos) {
    value = name.substr(eq + 1);
    name.resize(eq);
    has_value = true;
  }

  auto it = flags_.find(name);
  if (it == flags_.end()) {
    if (name == "help" || name == "h") {
      *result = {Outcome::kHelp, ""};
    } else {
      *result = {Outcome::kError, fmt::format("flag provided but not defined: -{}", name)};
    }
    return false;
  }
  Flag& flag = it->second;
  if (flag.is_bool) {
    if (has_value) {
      auto parsed = appsetting::ParseBool(value);
      if (!parsed) {
        *result = {Outcome::kError,
                   fmt::format("invalid boolean value {} for -{}: parse error", Quote(value), name)};
        return false;
      }
      *flag.bool_target = *parsed;
    } else {
      *flag.bool_target = true;
    }
  } else {
    if (!has_value && *index < args.size()) {
      value = args[*index];
      ++*index;
      has_value = true;
    }
    if (!has_value) {
      *result = {Outcome::kError, fmt::format("flag needs an argument: -{}", name)};
      return false;
    }
    *flag.string_target = value;
  }
  // A repeated flag overwrites its value but is listed once, at its first place.
  if (std::find(given_.begin(), given_.end(), name) == given_.end()) given_.push_back(name);
  return true;
}

std::string FlagSet::Usage() const {
  std::string out = fmt::format("Usage of {}:\n", program_name_);
  for (const auto& [name, flag] : flags_) {
    std::string line = "  -" + name;
    if (!flag.is_bool) line += " string";
    // A one-letter boolean flag keeps its help on the same line.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    std::string usage = flag.usage;
    // The replacement is six characters long and starts with a newline itself; stepping over it
    // keeps the loop from finding that newline again.
    for (std::size_t pos = 0; (pos = usage.find('\n', pos)) != std::string::npos; pos += 6) {
      usage.replace(pos, 1, "\n    \t");
    }
    line += usage;
    if (flag.is_bool) {
      if (flag.default_text != "false") line += fmt::format(" (default {})", flag.default_text);
    } else if (!flag.default_text.empty()) {
      line += fmt::format(" (default {})", Quote(flag.default_text));
    }
    out += line + "\n";
  }
  return out;
}

}  // namespace config::types
