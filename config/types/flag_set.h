// The command-line flag parser of the service.
//
// Syntax: a dash, the flag's name, then the value as the next argument or
// after "="; two dashes work like one. A boolean flag takes no value (true)
// or a value after "=" ("-auto=false"). Parsing stops at the first argument
// that is not a flag, or after a lone "--". "-h" and "-help" ask for the
// usage listing unless a flag of that name is defined.
#ifndef ZEL_CONFIG_TYPES_FLAG_SET_H_
#define ZEL_CONFIG_TYPES_FLAG_SET_H_

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace config::types {

class FlagSet {
 public:
  explicit FlagSet(std::string program_name);

  // Declares a flag and stores its default in *target, where the parsed
  // value lands too. A name declared twice is an error and changes nothing.
  base::Error String(std::string name, std::string default_value, std::string usage,
                     std::string* target);
  base::Error Bool(std::string name, bool default_value, std::string usage, bool* target);

  enum class Outcome { kOk, kHelp, kError };
  struct ParseResult {
    Outcome outcome = Outcome::kOk;
    // For kError: what was wrong ("flag provided but not defined: -x").
    std::string message;
  };
  // Parses the arguments that follow the program name. A failure leaves the
  // flags parsed before it set.
  ParseResult Parse(const std::vector<std::string>& args);

  bool Parsed() const { return parsed_; }
  // The names of the flags that were given, in the order first given.
  const std::vector<std::string>& Given() const { return given_; }
  // What was left after the flags.
  const std::vector<std::string>& Args() const { return rest_; }

  // "Usage of <program>:" and every flag, by name, with its help text and
  // default.
  std::string Usage() const;

 private:
  struct Flag {
    bool is_bool = false;
    std::string usage;
    std::string default_text;
    std::string* string_target = nullptr;
    bool* bool_target = nullptr;
  };
  base::Error Declare(std::string name, Flag flag);
  // Parses one flag at args[*index]; false when parsing stops here.
  bool ParseOne(const std::vector<std::string>& args, std::size_t* index, ParseResult* result);

  std::string program_name_;
  std::map<std::string, Flag> flags_;
  std::vector<std::string> given_;
  std::vector<std::string> rest_;
  bool parsed_ = false;
};

}  // namespace config::types

#endif  // ZEL_CONFIG_TYPES_FLAG_SET_H_
