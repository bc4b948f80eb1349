// The ostrum Lisp interpreter: everything a host needs, in one include.
#ifndef ZEL_OSTRUM_OSTRUM_H_
#define ZEL_OSTRUM_OSTRUM_H_

#include "ostrum/data.h"
#include "ostrum/environment.h"
#include "ostrum/frame.h"
#include "ostrum/function.h"
#include "ostrum/interpreter.h"
#include "ostrum/lists.h"
#include "ostrum/port.h"
#include "ostrum/primitive.h"
#include "ostrum/printer.h"
#include "ostrum/reader.h"
#include "ostrum/symbols.h"

#endif  // ZEL_OSTRUM_OSTRUM_H_
