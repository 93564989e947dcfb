/*
 * Defines the records the JSON tests encode and decode. Most of them are tied to their JSON names
 * by a JsonFields table built from Fields and Member. Allowance, Strict and Lazy instead supply
 * their own JsonEncode, JsonDecode or JsonIsEmpty hooks. Omittable marks every member kOmitEmpty,
 * Kinds carries one member of each kind with no flags, and TwoCases, Box, Strict and Lazy set up
 * single cases. The helpers return the text of an expected exception, build deeply nested input,
 * and run a test body on a thread with a small stack.
 */
#pragma once

// The records and helpers that the JSON tests share.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <exception>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"

#if defined(__unix__) || defined(__APPLE__)
#include <pthread.h>
#endif


namespace molv::json::jsontest {

// ---- records used by the tests ----

// Member tables stay one line per member.
// clang-format off

struct Inner {
  std::string Name;
  std::int64_t Count = 0;
};
// Only count carries kOmitEmpty; name has no flag.
inline constexpr auto JsonFields(const Inner*) {
  return Fields(Member("name", &Inner::Name),
                Member("count", &Inner::Count, kOmitEmpty));
}

// An allowance as the program writes it: -1 (unlimited) is null, 1 to 1000 a number, 0 unset.
struct Allowance {
  // Holds -1, 0, or a value from 1 to 1000; any other value makes encoding throw.
  int Value = 0;
};
// Zero falls through to the throw, so an unset allowance can never be written, only left out.
inline void JsonEncode(Writer& w, const Allowance& a) {
  if (a.Value == -1) {
    w.WriteNull();
  } else if (a.Value >= 1 && a.Value <= 1000) {
    w.WriteInteger(a.Value);
  } else {
    throw Error("invalid device allowance");
  }
}
// Null reads back as -1, so an unlimited allowance survives a round trip. A number outside
// 1..1000, including 0, throws, so decoding never yields the unset value.
inline void JsonDecode(Reader& r, Allowance& a) {
  if (r.ConsumeNull()) {
    a.Value = -1;
    return;
  }
  int v = r.ReadInteger<int>();
  if (v < 1 || v > 1000) throw Error("invalid device allowance");
  a.Value = v;
}
// Reports as empty exactly the one value the encoder refuses.
inline bool JsonIsEmpty(const Allowance& a) { return a.Value == 0; }

struct Omittable {
  std::string S;
  bool B = false;
  std::int32_t I = 0;
  std::uint64_t U = 0;
  double D = 0;
  std::vector<int> L;
  std::map<std::string, int> M;
  std::optional<int> O;
  Value V;
  Raw W;
  Allowance A;
};
// Every member carries kOmitEmpty and starts at its type's default, so a default Omittable puts
// each kind's empty value to the test at once.
inline constexpr auto JsonFields(const Omittable*) {
  return Fields(Member("s", &Omittable::S, kOmitEmpty),
                Member("b", &Omittable::B, kOmitEmpty),
                Member("i", &Omittable::I, kOmitEmpty),
                Member("u", &Omittable::U, kOmitEmpty),
                Member("d", &Omittable::D, kOmitEmpty),
                Member("l", &Omittable::L, kOmitEmpty),
                Member("m", &Omittable::M, kOmitEmpty),
                Member("o", &Omittable::O, kOmitEmpty),
                Member("v", &Omittable::V, kOmitEmpty),
                Member("w", &Omittable::W, kOmitEmpty),
                Member("a", &Omittable::A, kOmitEmpty));
}

// One member of every supported kind, none left out.
struct Kinds {
  // Every default is non-zero or non-empty, and Small is a one-byte unsigned integer.
  std::string S = "s";
  bool B = true;
  std::int64_t I = 7;
  std::uint8_t Small = 8;
  double D = 1.5;
  Inner R{"r", 1};
  std::optional<Inner> O = Inner{"o", 2};
  std::vector<int> L{1, 2};
  std::map<std::string, int> M{{"k", 1}};
  Value V = "v";
  Raw W{"true"};
  Allowance A{5};
};
// No member is flagged, so all twelve members are listed unconditionally.
inline constexpr auto JsonFields(const Kinds*) {
  return Fields(Member("s", &Kinds::S),
                Member("b", &Kinds::B),
                Member("i", &Kinds::I),
                Member("small", &Kinds::Small),
                Member("d", &Kinds::D),
                Member("r", &Kinds::R),
                Member("o", &Kinds::O),
                Member("l", &Kinds::L),
                Member("m", &Kinds::M),
                Member("v", &Kinds::V),
                Member("w", &Kinds::W),
                Member("a", &Kinds::A));
}

struct Token {
  std::string TokenValue;
};
// The JSON name "token" differs from the C++ member name.
inline constexpr auto JsonFields(const Token*) {
  return Fields(Member("token", &Token::TokenValue));
}

// Two members whose names differ only in letter case.
struct TwoCases {
  int Lower = 0;
  int Upper = 0;
};
// Two JSON names that differ only in letter case are mapped to two separate members.
inline constexpr auto JsonFields(const TwoCases*) {
  return Fields(Member("id", &TwoCases::Lower),
                Member("ID", &TwoCases::Upper));
}

struct Outer {
  int Version = 1;
  Inner Child;
  std::vector<Inner> List;
  std::map<std::string, Inner> Map;
  std::map<std::string, int> Numbers;
  Value Any;
  Raw Text;
};
// Only version and child have no flag; the collections, Any and Text carry kOmitEmpty.
inline constexpr auto JsonFields(const Outer*) {
  return Fields(Member("version", &Outer::Version),
                Member("child", &Outer::Child),
                Member("list", &Outer::List, kOmitEmpty),
                Member("map", &Outer::Map, kOmitEmpty),
                Member("numbers", &Outer::Numbers, kOmitEmpty),
                Member("any", &Outer::Any, kOmitEmpty),
                Member("text", &Outer::Text, kOmitEmpty));
}

template <typename T>
struct Box {
  T N{};
};
// Puts a single value-initialized member of any type T under the name "n", so a test can vary just
// the type.
template <typename T>
constexpr auto JsonFields(const Box<T>*) {
  return Fields(Member("n", &Box<T>::N));
}

// An error of the caller's own, to see that hooks' exceptions pass through untouched.
class ManifestError : public Error {
 public:
  using Error::Error;
};
struct Strict {
  int X = 0;
};
// Throws without reading anything. The exception is a subclass of Error, so a test can tell it
// apart from errors the reader raises itself.
inline void JsonDecode(Reader&, Strict&) { throw ManifestError("graphics memory profile is invalid"); }

struct Lazy {};
// Consumes nothing from the reader.
inline void JsonDecode(Reader&, Lazy&) {}

// clang-format on

// ---- helpers ----

// The text of the exception of type E that fn throws.
template <typename E = Error, typename F>
std::string ErrorOf(F&& fn) {
  // Only exceptions of type E are caught and any other kind propagates. When fn returns normally,
  // "<no error>" comes back, so a comparison with the expected message fails visibly.
  try {
    fn();
  } catch (const E& e) {
    return e.what();
  }
  return "<no error>";
}

// Example: Nested(3, "[", "]") gives "[[[]]]", and inside goes at the center.
inline std::string Nested(int levels, const std::string& open, const std::string& close,
                   const std::string& inside = "") {
  std::string s;
  for (int i = 0; i < levels; ++i) s += open;
  s += inside;
  for (int i = 0; i < levels; ++i) s += close;
  return s;
}

// Runs fn on a thread with a 1 MiB stack, the size of a Windows main thread.
inline void OnSmallStack(const std::function<void()>& fn) {
#if defined(__unix__) || defined(__APPLE__)
  // Carries the function in and any exception out, because a pthread start routine takes and
  // returns only a void pointer.
  struct Job {
    const std::function<void()>* fn;
    std::exception_ptr error;
  } job{&fn, nullptr};
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  // 1 << 20 is 1,048,576 bytes.
  ASSERT_EQ(pthread_attr_setstacksize(&attr, 1 << 20), 0);
  pthread_t thread;
  // A captureless lambda converts to the plain function pointer that pthread_create takes. It
  // catches everything so that the exception can be rethrown on the calling thread.
  auto run = [](void* p) -> void* {
    auto* j = static_cast<Job*>(p);
    try {
      (*j->fn)();
    } catch (...) {
      j->error = std::current_exception();
    }
    return nullptr;
  };
  // job lives in this frame, and the join below waits for the thread, so the pointer stays valid
  // for the whole run.
  ASSERT_EQ(pthread_create(&thread, &attr, run, &job), 0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
  // An exception from fn reaches the caller as if fn had run on this thread.
  if (job.error) std::rethrow_exception(job.error);
#else
  // On other platforms fn runs directly on the current thread's stack.
  fn();
#endif
}


}  // namespace molv::json::jsontest
