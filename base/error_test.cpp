/*
 * Checks Error as a value whose copies share one counted message, and Result as the pair of a
 * value and an Error. A table covers the ways to build an Error, then come equality, copying and
 * moving, sharing between threads, and Result's constructors. Failure is tested apart from the
 * text, because an empty text occurs both with and without a failure.
 */
#include "base/error.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace base {
namespace {

TEST(ErrorTest, NoErrorAndFailureAreToldApart) {
  struct Row {
    Error error;
    bool failed;
    std::string message;
  };
  const Row rows[] = {
      {Error(), false, ""},
      {Error("disk full"), true, "disk full"},
      {Error(std::string()), true, ""},  // an empty message is still a failure
      {Error::Format("{} of {}", 3, "4"), true, "3 of 4"},
      {Error("disk full").Wrap("saving"), true, "saving: disk full"},
      {Error().Wrap("saving"), false, ""},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(row.error.failed(), row.failed) << row.message;
    EXPECT_EQ(row.error.ok(), !row.failed) << row.message;
    EXPECT_EQ(row.error.message(), row.message);
  }
}

TEST(ErrorTest, EqualityComparesTexts) {
  EXPECT_EQ(Error(), Error());
  EXPECT_EQ(Error("a"), Error("a"));
  EXPECT_FALSE(Error("a") == Error("b"));
  // One side has a message and the other none, so the comparison ends before any text is read.
  EXPECT_FALSE(Error("") == Error());
  EXPECT_FALSE(Error() == Error(""));
}

TEST(ErrorTest, CopiesAndMovesKeepTheMessage) {
  Error original("lost");
  Error copy = original;
  Error assigned;
  assigned = copy;
  Error moved = std::move(copy);
  Error move_assigned("other");
  move_assigned = std::move(assigned);
  // Copy assignment takes its own reference before dropping the old one, so the count goes 3, 4, 3
  // and never reaches zero.
  original = original;  // NOLINT: self-assignment keeps the failure
  for (const Error* error : {&original, &moved, &move_assigned}) {
    EXPECT_TRUE(error->failed());
    EXPECT_EQ(error->message(), "lost");
  }
  // Moved from, an Error is no error, also when it is moved into a failure.
  Error source("first");
  Error target("second");
  target = std::move(source);
  EXPECT_TRUE(source.ok());  // NOLINT: the moved-from state is part of the contract
  EXPECT_EQ(target.message(), "first");
  Error constructed_from = Error("third");
  Error taken = std::move(constructed_from);
  EXPECT_TRUE(constructed_from.ok());  // NOLINT
  // The message outlives every Error but the last that shares it.
  Error last("kept");
  {
    Error shared = last;
    // The count drops from 2 to 1, so the text survives in shared alone until it is copied back.
    last = Error();
    EXPECT_TRUE(last.ok());
    last = shared;
  }
  EXPECT_EQ(last.message(), "kept");
}

TEST(ErrorTest, CopiesOnManyThreadsShareOneMessage) {
  Error error("shared");
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&error] {
      for (int i = 0; i < 20000; ++i) {
        Error copy = error;
        // Wrap builds a separate message, leaving the text the other threads are reading
        // untouched.
        Error wrapped = copy.Wrap("ctx");
        ASSERT_EQ(copy.message(), "shared");
      }
    });
  }
  // The threads hold error by reference, so they must end before it is destroyed.
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(error.message(), "shared");
}

TEST(ResultTest, CarriesAValueAnErrorOrBoth) {
  Result<int> value = 7;
  EXPECT_TRUE(value.ok());
  EXPECT_EQ(value.value, 7);
  Result<int> failure = Error("bad");
  EXPECT_FALSE(failure.ok());
  // Building from an Error leaves value at its default initializer, 0 for an int.
  EXPECT_EQ(failure.value, 0);
  Result<int> both(3, Error("partial"));
  EXPECT_EQ(both.value, 3);
  EXPECT_EQ(both.error.message(), "partial");
  Result<int> moved = std::move(both);
  EXPECT_EQ(moved.value, 3);
  EXPECT_EQ(moved.error.message(), "partial");
}

}  // namespace
}  // namespace base
