// A small subset of the XML property-list format, read into and written from
// typed destinations.
//
// Supported kinds: booleans ("<true/>", "<false/>"), signed 64-bit integers
// ("<integer>"), texts ("<string>", taken and written verbatim: no entity
// decoding or escaping), lists of one element kind ("<array>"), records
// ("<dict>", fields in declaration order, each with an optional key of its
// own) and references (std::unique_ptr, given a default value when absent on
// reading).
//
// A record type takes part by declaring its fields in one function found by
// argument-dependent lookup:
//
//   struct Agent { bool RunAtLoad; std::string Label; };
//   void PlistDescribe(plist::RecordBuilder& b, Agent& a) {
//     b.Name("pkg.Agent");
//     b.Field("RunAtLoad", "RunAtLoad", a.RunAtLoad);
//     b.Field("Label", "", a.Label);
//   }
//
// The reader is not an XML parser: it finds tags by scanning for angle
// brackets and starts at the "<plist" tag (whatever precedes it is the
// caller's business). The writer emits one element per line, tab-indented.
#ifndef ZEL_PLIST_PLIST_H_
#define ZEL_PLIST_PLIST_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error.h"

namespace plist {

enum class Kind { kBool, kInteger, kString, kList, kRecord, kReference };

class Target;

struct FieldTarget {
  std::string name;
  // Empty when the field's name is its key.
  std::string key;
  std::unique_ptr<Target> target;
};

// A typed destination of a read, or a source of a write.
class Target {
 public:
  virtual ~Target() = default;
  virtual Kind kind() const = 0;
  // The type's name as error messages show it ("bool", "[]string", ...).
  virtual std::string TypeName() const = 0;

  virtual bool GetBool() const { return false; }
  virtual void SetBool(bool) {}
  virtual std::int64_t GetInteger() const { return 0; }
  virtual void SetInteger(std::int64_t) {}
  virtual const std::string& GetString() const;
  virtual void SetString(std::string) {}
  // Lists: the elements, and a new default element appended at the end.
  virtual std::size_t Size() const { return 0; }
  virtual std::unique_ptr<Target> Element(std::size_t) { return nullptr; }
  virtual std::unique_ptr<Target> AppendDefault() { return nullptr; }
  // Records: the fields in declaration order.
  virtual std::vector<FieldTarget> Fields() { return {}; }
  // References: whether one is held, and the referenced value (made when
  // absent and `make` is true).
  virtual bool Present() const { return false; }
  virtual std::unique_ptr<Target> Referenced(bool /*make*/) { return nullptr; }
};

class RecordBuilder {
 public:
  void Name(std::string name) { name_ = std::move(name); }
  template <typename T>
  void Field(std::string name, std::string key, T& value);

  std::string name_;
  std::vector<FieldTarget> fields_;
};

template <typename T>
std::unique_ptr<Target> MakeTarget(T& value);

namespace internal {

class BoolTarget : public Target {
 public:
  explicit BoolTarget(bool& v) : v_(v) {}
  Kind kind() const override { return Kind::kBool; }
  std::string TypeName() const override { return "bool"; }
  bool GetBool() const override { return v_; }
  void SetBool(bool v) override { v_ = v; }

 private:
  bool& v_;
};

class IntegerTarget : public Target {
 public:
  explicit IntegerTarget(std::int64_t& v) : v_(v) {}
  Kind kind() const override { return Kind::kInteger; }
  std::string TypeName() const override { return "int64"; }
  std::int64_t GetInteger() const override { return v_; }
  void SetInteger(std::int64_t v) override { v_ = v; }

 private:
  std::int64_t& v_;
};

class StringTarget : public Target {
 public:
  explicit StringTarget(std::string& v) : v_(v) {}
  Kind kind() const override { return Kind::kString; }
  std::string TypeName() const override { return "string"; }
  const std::string& GetString() const override { return v_; }
  void SetString(std::string v) override { v_ = std::move(v); }

 private:
  std::string& v_;
};

template <typename T>
class ListTarget : public Target {
 public:
  explicit ListTarget(std::vector<T>& v) : v_(v) {}
  Kind kind() const override { return Kind::kList; }
  std::string TypeName() const override {
    T sample{};
    return "[]" + MakeTarget(sample)->TypeName();
  }
  std::size_t Size() const override { return v_.size(); }
  std::unique_ptr<Target> Element(std::size_t i) override { return MakeTarget(v_[i]); }
  std::unique_ptr<Target> AppendDefault() override {
    v_.emplace_back();
    return MakeTarget(v_.back());
  }

 private:
  std::vector<T>& v_;
};

template <typename T>
class ReferenceTarget : public Target {
 public:
  explicit ReferenceTarget(std::unique_ptr<T>& v) : v_(v) {}
  Kind kind() const override { return Kind::kReference; }
  std::string TypeName() const override {
    T sample{};
    return "*" + MakeTarget(sample)->TypeName();
  }
  bool Present() const override { return v_ != nullptr; }
  std::unique_ptr<Target> Referenced(bool make) override {
    if (!v_) {
      if (!make) return nullptr;
      v_ = std::make_unique<T>();
    }
    return MakeTarget(*v_);
  }

 private:
  std::unique_ptr<T>& v_;
};

template <typename T>
class RecordTarget : public Target {
 public:
  explicit RecordTarget(T& v) : v_(v) {}
  Kind kind() const override { return Kind::kRecord; }
  std::string TypeName() const override { return Describe().name_; }
  std::vector<FieldTarget> Fields() override { return std::move(Describe().fields_); }

 private:
  RecordBuilder Describe() const {
    RecordBuilder b;
    PlistDescribe(b, v_);
    return b;
  }
  T& v_;
};

template <typename T>
struct IsVector : std::false_type {};
template <typename T>
struct IsVector<std::vector<T>> : std::true_type {};
template <typename T>
struct IsUniquePtr : std::false_type {};
template <typename T>
struct IsUniquePtr<std::unique_ptr<T>> : std::true_type {};

}  // namespace internal

template <typename T>
std::unique_ptr<Target> MakeTarget(T& value) {
  if constexpr (std::is_same_v<T, bool>) {
    return std::make_unique<internal::BoolTarget>(value);
  } else if constexpr (std::is_same_v<T, std::int64_t>) {
    return std::make_unique<internal::IntegerTarget>(value);
  } else if constexpr (std::is_same_v<T, std::string>) {
    return std::make_unique<internal::StringTarget>(value);
  } else if constexpr (internal::IsVector<T>::value) {
    return std::make_unique<internal::ListTarget<typename T::value_type>>(value);
  } else if constexpr (internal::IsUniquePtr<T>::value) {
    return std::make_unique<internal::ReferenceTarget<typename T::element_type>>(value);
  } else {
    return std::make_unique<internal::RecordTarget<T>>(value);
  }
}

template <typename T>
void RecordBuilder::Field(std::string name, std::string key, T& value) {
  fields_.push_back(FieldTarget{std::move(name), std::move(key), MakeTarget(value)});
}

// Fills the destination from the text, which must start at the "<plist"
// tag. Fields the text does not mention keep their values; list elements
// are appended. On failure the destination may hold what was read before.
base::Error Unmarshal(std::string_view text, Target& destination);
template <typename T>
base::Error Unmarshal(std::string_view text, T& destination) {
  auto target = MakeTarget(destination);
  return Unmarshal(text, *target);
}

// The property-list text of the value: a line break, the "<plist
// version=\"1.0\">" line, the value, the "</plist>" line. Never fails.
base::Result<std::string> Marshal(Target& value);
template <typename T>
base::Result<std::string> Marshal(const T& value) {
  // Targets are read-write views; writing only reads through this one.
  auto target = MakeTarget(const_cast<T&>(value));
  return Marshal(*target);
}

}  // namespace plist

#endif  // ZEL_PLIST_PLIST_H_
