// The built-in primitive families of the interpreter. The start-up runs them
// once, in a fixed order; each binds its names in the global environment.
#ifndef ZEL_OSTRUM_BUILTINS_H_
#define ZEL_OSTRUM_BUILTINS_H_

namespace ostrum {

// The families, in start-up order. Redeclaring one below is harmless.
void RegisterTypePredicatePrimitives();
void RegisterMathPrimitives();
void RegisterBinaryPrimitives();
void RegisterRelativePrimitives();
void RegisterSpecialFormPrimitives();
void RegisterMacroPrimitives();
void RegisterMutatorPrimitives();
void RegisterListManipulationPrimitives();
void RegisterListAccessPrimitives();
void RegisterListFunctionsPrimitives();
void RegisterListSetPrimitives();
void RegisterAListPrimitives();
void RegisterSystemPrimitives();
void RegisterBytearrayPrimitives();
void RegisterStringPrimitives();
void RegisterDebugPrimitives();
void RegisterFramePrimitives();
void RegisterConcurrencyPrimitives();
void RegisterEnvironmentPrimitives();
void RegisterIOPrimitives();
void RegisterChannelPrimitives();

}  // namespace ostrum

#endif  // ZEL_OSTRUM_BUILTINS_H_
