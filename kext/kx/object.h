// The root of the driver engine's objects: an intrusive reference count and
// a checked downcast.
//
// An object starts with one reference, held by whoever made it. retain()
// adds one, release() drops one; the release that takes the count to zero
// calls the virtual free() exactly once, whichever thread it runs on.
// free() is where a class gives back what it holds before passing on to its
// base class; Object::free() deletes the object. A release of an object
// whose count is already zero does nothing.
#ifndef ZEL_KEXT_KX_OBJECT_H_
#define ZEL_KEXT_KX_OBJECT_H_

#include <atomic>
#include <cstdint>
#include <type_traits>
#include <utility>

namespace kext::kx {

class Object {
 public:
  Object() = default;
  Object(const Object&) = delete;
  Object& operator=(const Object&) = delete;

  void retain() const;
  void release() const;
  std::uint32_t getRetainCount() const { return count_.load(std::memory_order_acquire); }

 protected:
  virtual ~Object() = default;
  // Gives back what the object holds; overrides end by calling their base
  // class's free(). Runs once, from the release that drops the last
  // reference.
  virtual void free();

 private:
  mutable std::atomic<std::uint32_t> count_{1};
};

// The object as a T when it is one (or derives from one), else null. Null in,
// null out.
template <typename T>
T* SafeMetaCast(Object* object) {
  return dynamic_cast<T*>(object);
}
template <typename T>
const T* SafeMetaCast(const Object* object) {
  return dynamic_cast<const T*>(object);
}

// Holds one reference to an object for the scope of the holder.
template <typename T>
class Ref {
 public:
  Ref() = default;
  Ref(std::nullptr_t) {}  // NOLINT: implicit on purpose
  // Takes over the reference the caller holds (a fresh object's first one).
  static Ref Adopt(T* object) {
    Ref ref;
    ref.object_ = object;
    return ref;
  }
  // Adds a reference of its own.
  static Ref Retain(T* object) {
    if (object != nullptr) object->retain();
    return Adopt(object);
  }
  Ref(const Ref& other) : object_(other.object_) {
    if (object_ != nullptr) object_->retain();
  }
  Ref(Ref&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  // From a reference to a derived class.
  template <typename U, typename = std::enable_if_t<std::is_convertible_v<U*, T*>>>
  Ref(Ref<U> other) : object_(other.Detach()) {}  // NOLINT: implicit on purpose
  Ref& operator=(Ref other) noexcept {
    std::swap(object_, other.object_);
    return *this;
  }
  ~Ref() {
    if (object_ != nullptr) object_->release();
  }

  T* get() const { return object_; }
  T* operator->() const { return object_; }
  T& operator*() const { return *object_; }
  explicit operator bool() const { return object_ != nullptr; }
  // Gives the reference up to the caller.
  T* Detach() { return std::exchange(object_, nullptr); }

 private:
  T* object_ = nullptr;
};

}  // namespace kext::kx

#endif  // ZEL_KEXT_KX_OBJECT_H_
