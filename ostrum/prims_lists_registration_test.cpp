// Every name of the list, set, association-list and predicate families is
// bound to a primitive with its arity text and kind, and the bodies accept
// nil in both of its forms (the absent cell and an empty list cell).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ostrum/primitive.h"
#include "ostrum/prims_lists_testing.h"

namespace ostrum {
namespace {

// One expected row of the table. The pointers are borrowed: string literals live for the whole
// run, but a name taken from a std::string is valid only while that string stays alive and
// unmoved.
struct Registration {
  const char* name;
  const char* arity;
  bool special;
};

// Interns the name, reads its value in Global and asks PrimitiveOf for the function behind it. The
// first test asserts that the result is not null; the alias loop and the direct calls dereference
// it at once, so they may only use names that are registered.
PrimitiveFunction* Bound(std::string_view name) {
  return PrimitiveOf(Global->ValueOf(Intern(name)));
}

TEST(ListPrimitiveRegistration, EveryNameHasItsArityAndKind) {
  // Has to come before the first Bound, since it registers the families under test. Its body runs
  // once per process, so each test can call it and run alone or in any order.
  lists_testing::Initialize();
  // The arity is compared as text, so "1|2" and "2|1" would be different. The special rows are
  // and, or, the four set forms and append!.
  std::vector<Registration> rows = {
      // Type predicates.
      {"atom?", "1", false}, {"list?", "1", false}, {"pair?", "1", false}, {"alist?", "1", false},
      {"nil?", "1", false}, {"null?", "1", false}, {"notnil?", "1", false}, {"notnull?", "1", false},
      {"symbol?", "1", false}, {"string?", "1", false}, {"integer?", "1", false}, {"number?", "1", false},
      {"float?", "1", false}, {"function?", "1", false}, {"macro?", "1", false}, {"frame?", "1", false},
      {"bytearray?", "1", false}, {"port?", "1", false}, {"boolean?", "1", false},
      // Comparisons and logic.
      {"<", "2", false}, {">", "2", false}, {"==", "2", false}, {"eqv?", "2", false}, {"eq?", "2", false},
      {"equal?", "2", false}, {"!=", "2", false}, {"neq?", "2", false}, {"<=", "2", false}, {">=", "2", false},
      {"!", "1", false}, {"not", "1", false}, {"and", "*", true}, {"or", "*", true},
      // Mutators.
      {"set!", "2", true}, {"set-car!", "2", true}, {"set-cdr!", "2", true}, {"set-nth!", "3", true},
      // Construction.
      {"list", "*", false}, {"make-list", "1|2", false}, {"length", "1", false}, {"cons", "2", false},
      {"cons*", ">=1", false}, {"reverse", "1", false}, {"flatten", "1", false}, {"flatten*", "1", false},
      {"append", "*", false}, {"append!", "2", true}, {"copy", "1", false}, {"partition", "2", false},
      {"sublist", "3", false}, {"sort", "2", false},
      // Access.
      {"car", "1", false}, {"head", "1", false}, {"cdr", "1", false}, {"rest", "1", false}, {"tail", "1", false},
      {"general-car-cdr", "2", false}, {"first", "1", false}, {"second", "1", false}, {"third", "1", false},
      {"fourth", "1", false}, {"fifth", "1", false}, {"sixth", "1", false}, {"seventh", "1", false},
      {"eighth", "1", false}, {"ninth", "1", false}, {"tenth", "1", false}, {"nth", "2", false},
      {"take", "2", false}, {"drop", "2", false}, {"list-ref", "2", false}, {"list-head", "2", false},
      {"list-tail", "2", false}, {"last-pair", "1", false},
      // Higher-order functions and searches.
      {"map", ">=2", false}, {"for-each", ">=2", false}, {"reduce", "3", false}, {"filter", "2", false},
      {"remove", "2", false}, {"memq", "2", false}, {"memv", "2", false}, {"member", "2", false},
      {"memp", "2", false}, {"find-tail", "2", false}, {"find", "2", false},
      // Sets and association lists.
      {"union", "*", false}, {"intersection", "*", false}, {"complement", "*", false},
      {"acons", "2|3", false}, {"pairlis", "2|3", false}, {"assq", "2", false}, {"assv", "2", false},
      {"assoc", "2", false}, {"dissoc", "2", false}, {"rassoc", "2", false}, {"alist", "1", false},
  };
  // The 28 compound accessors.
  std::vector<std::string> compounds;
  // Builds every a/d string of length 2 to 4, which makes 4 + 8 + 16 = 28 names. Bits are read
  // from the highest down, 0 for a and 1 for d: length 3 with bits 3 (011) gives "cadd", and the
  // closing r makes "caddr".
  for (int length = 2; length <= 4; ++length) {
    for (int bits = 0; bits < (1 << length); ++bits) {
      std::string name = "c";
      for (int i = length - 1; i >= 0; --i) name += (bits >> i) & 1 ? 'd' : 'a';
      compounds.push_back(name + "r");
    }
  }
  // Runs only after compounds is complete. While that vector grows its strings can move, and a
  // short string keeps its characters inside itself, so a c_str() taken earlier would dangle.
  for (const std::string& name : compounds) rows.push_back({name.c_str(), "1", false});
  // One term per group of rows, in table order. The 51 is the 23 access names written out plus the
  // 28 compounds; the total is 124. This notices a row lost from the table, not an extra primitive
  // in the registry.
  EXPECT_EQ(rows.size(), 19u + 14u + 4u + 14u + 51u + 11u + 3u + 8u);
  for (const Registration& row : rows) {
    PrimitiveFunction* primitive = Bound(row.name);
    // ASSERT rather than EXPECT: an unbound name ends the test here, because the checks below
    // dereference the pointer.
    ASSERT_NE(primitive, nullptr) << row.name;
    EXPECT_EQ(primitive->name(), row.name);
    EXPECT_EQ(primitive->NumberOfArgs->view(), row.arity) << row.name;
    EXPECT_EQ(primitive->Special, row.special) << row.name;
    EXPECT_FALSE(primitive->IsRestricted) << row.name;
  }
  // Aliases share one body.
  for (auto [a, b] : {std::pair{"car", "head"}, {"cdr", "tail"}, {"==", "equal?"}, {"eq?", "eqv?"},
                      {"!=", "neq?"}, {"not", "!"}, {"memq", "member"}, {"memp", "find-tail"},
                      {"assq", "assoc"}, {"list?", "pair?"}, {"nil?", "null?"}}) {
    EXPECT_EQ(Bound(a)->Body, Bound(b)->Body) << a << " " << b;
  }
}

// The bodies called directly, with nil as the absent cell and as an empty
// list cell.
TEST(ListPrimitiveRegistration, BodiesTakeNilInBothForms) {
  lists_testing::Initialize();
  SymbolTableFrame* env = Global;
  // An argument list whose first element is the absent cell.
  auto with_absent = [](std::initializer_list<Data*> rest) {
    // The absent cell is put in front by hand, so with_absent({}) is a list of one nil argument,
    // not an empty argument list. The span only views the initializer list and is used up within
    // this expression.
    return NewListCell(nullptr, ArrayToList(std::span<Data* const>(rest.begin(), rest.size())));
  };
  auto call = [env](const char* name, Data* args) {
    // Goes straight to the body without Eval, so args must already hold values in the number the
    // body expects. Success and failure both become text, which lets one string comparison check
    // either.
    base::Result<Data*> r = Bound(name)->Body(args, env);
    return r.ok() ? String(r.value) : "ERROR: " + r.error.message();
  };
  // One empty list cell shared by all the rows. The last row passes it twice, so == compares the
  // cell with itself and gives #t, while the absent cell against it gives #f.
  Data* empty = NewEmptyList();
  // Each form has its own wanted text because they don't always agree: alist? is #t for the absent
  // cell and #f for an empty list cell, and == differs as well. In the other rows both texts are
  // the same.
  struct {
    const char* name;
    Data* absent_args;
    Data* empty_args;
    const char* want_absent;
    const char* want_empty;
  } rows[] = {
      {"list?", with_absent({}), InternalMakeList({empty}), "#t", "#t"},
      {"alist?", with_absent({}), InternalMakeList({empty}), "#t", "#f"},
      {"nil?", with_absent({}), InternalMakeList({empty}), "#t", "#t"},
      {"notnil?", with_absent({}), InternalMakeList({empty}), "#f", "#f"},
      {"atom?", with_absent({}), InternalMakeList({empty}), "#f", "#f"},
      {"not", with_absent({}), InternalMakeList({empty}), "#t", "#t"},
      {"car", with_absent({}), InternalMakeList({empty}), "()", "()"},
      {"length", with_absent({}), InternalMakeList({empty}), "0", "0"},
      {"reverse", with_absent({}), InternalMakeList({empty}), "()", "()"},
      {"nth", with_absent({MakeIntegerCell(1)}), InternalMakeList({empty, MakeIntegerCell(1)}), "()", "()"},
      {"last-pair", with_absent({}), InternalMakeList({empty}),
       "ERROR: last-pair requires a non-empty list as its argument.",
       "ERROR: last-pair requires a non-empty list as its argument."},
      {"acons", with_absent({MakeIntegerCell(1)}), InternalMakeList({empty, MakeIntegerCell(1)}),
       "ERROR: Alist key can not be a list", "ERROR: Alist key can not be a list"},
      {"alist", with_absent({}), InternalMakeList({empty}), "()", "()"},
      {"sort", with_absent({Global->ValueOf(Intern("<"))}),
       InternalMakeList({empty, Global->ValueOf(Intern("<"))}), "()", "()"},
      {"==", with_absent({empty}), InternalMakeList({empty, empty}), "#f", "#t"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(call(row.name, row.absent_args), row.want_absent) << row.name << " of the absent cell";
    EXPECT_EQ(call(row.name, row.empty_args), row.want_empty) << row.name << " of an empty list cell";
  }
}

}  // namespace
}  // namespace ostrum
