// Ports: files opened by Lisp programs.
#ifndef ZEL_OSTRUM_PORT_H_
#define ZEL_OSTRUM_PORT_H_

#include <string_view>

#include "ostrum/data.h"

namespace ostrum {

class Port {
 public:
  explicit Port(std::string_view name) : name_(Text::Make(name)) {}
  // The file name as it was opened.
  std::string_view Name() const { return name_->view(); }

 private:
  const Text* name_;
};

}  // namespace ostrum

#endif  // ZEL_OSTRUM_PORT_H_
