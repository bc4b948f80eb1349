#include "ostrum/interpreter.h"

#include <mutex>

#include "ostrum/environment.h"
#include "ostrum/symbols.h"

namespace ostrum {

Data* EofObject = nullptr;

namespace {

void InitEnvironments() {
  Global = NewSymbolTableFrameBelow(nullptr, "SystemGlobal");
  Global->BindTo(Intern("nil"), NewEmptyList());
  Global->BindTo(Intern("system-global-environment"), MakeEnvironmentCell(Global));
}

void InitBuiltins() {}

void InitLisp() {
  InitEnvironments();
  InitBuiltins();
}

}  // namespace

void Initialize() {
  static std::once_flag once;
  std::call_once(once, [] {
    base::gc::Initialize();
    EofObject = Intern("__EOF__");
    InitLisp();
  });
}

}  // namespace ostrum
