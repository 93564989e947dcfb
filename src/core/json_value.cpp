/*
 * Implements the JSON value tree: a variant holding null, a bool, a double, a string, an Array or
 * an Object, with checked accessors that throw Error naming both kinds on a mismatch. Copying,
 * destruction and equality walk the tree with an explicit work list instead of recursing, so deep
 * nesting does not deepen the call stack. Copy assignment builds a complete copy first and then
 * move-assigns it. Move assignment hands the old content to a local Value whose destructor
 * dismantles it. MatchName serves name lookup, trying an exact match before an ASCII
 * case-insensitive one.
 */
#include "core/json.h"

#include "core/ascii.h"

namespace molv::json {
namespace {

// Gives the phrases used in kind errors; "unknown" is reached only for a value outside the listed
// enumerators.
const char* kindName(Kind kind) {
  switch (kind) {
    case Kind::Null:
      return "null";
    case Kind::Bool:
      return "a boolean";
    case Kind::Number:
      return "a number";
    case Kind::String:
      return "a string";
    case Kind::Array:
      return "an array";
    case Kind::Object:
      return "an object";
  }
  return "unknown";
}

// Builds the message from both kinds, e.g. GetNumber on a string throws "json: value is a string,
// not a number".
[[noreturn]] void wrongKind(Kind have, Kind want) {
  throw Error(std::string("json: value is ") + kindName(have) + ", not " + kindName(want));
}

}  // namespace

// ---- Value ----

Value::Value(Array a) noexcept : data_(std::move(a)) {}
Value::Value(Object o) noexcept : data_(std::move(o)) {}

Value::Value(const Value& other) { copyFrom(other); }

// Copying into a temporary first means a throw during the copy leaves *this unchanged.
Value& Value::operator=(const Value& other) {
  if (this != &other) {
    Value copy(other);
    *this = std::move(copy);
  }
  return *this;
}

Value& Value::operator=(Value&& other) noexcept {
  if (this != &other) {
    // The old content goes through the destructor, which takes it apart level by level; other
    // may live inside it, and moving the container keeps other where it is.
    Value old(std::move(*this));
    data_ = std::move(other.data_);
    // Leaves the source as null, which the tests check after a move.
    other.data_ = nullptr;
  }
  return *this;
}

// Scalars and empty containers need no dismantling.
Value::~Value() {
  if (IsArray() || IsObject()) dismantle();
}

// Moves every nested container out into a flat list before the members are destroyed, so that
// destroying a deep value never recurses more than one level.
void Value::dismantle() noexcept {
  // Holds non-empty containers moved out of the tree. When one is popped, its own non-empty
  // children are moved into the list before it is destroyed at the end of the iteration, so that
  // destruction goes no deeper.
  std::vector<Value> pending;
  auto takeChildren = [&pending](Value& v) {
    auto take = [&pending](Value& child) {
      // Scalars and empty containers stay where they are, since destroying them cannot recurse.
      if ((child.IsArray() && !child.GetArray().empty()) ||
          (child.IsObject() && !child.GetObject().empty())) {
        pending.push_back(std::move(child));
      }
    };
    if (auto* a = std::get_if<Array>(&v.data_)) {
      for (Value& child : *a) take(child);
    } else if (auto* o = std::get_if<Object>(&v.data_)) {
      for (auto& member : *o) take(member.second);
    }
  };
  takeChildren(*this);
  while (!pending.empty()) {
    Value v = std::move(pending.back());
    pending.pop_back();
    takeChildren(v);
  }
}

void Value::copyFrom(const Value& other) {
  // Pairs each source node with the destination slot it is copied into; jobs are processed last
  // in, first out.
  std::vector<std::pair<const Value*, Value*>> jobs;
  jobs.emplace_back(&other, this);
  while (!jobs.empty()) {
    auto [from, to] = jobs.back();
    jobs.pop_back();
    if (const auto* a = std::get_if<Array>(&from->data_)) {
      // The array is sized before any element address is pushed, so those addresses stay valid;
      // each slot is overwritten when its own job runs.
      Array& dst = to->data_.emplace<Array>(a->size());
      for (std::size_t i = 0; i < a->size(); ++i) jobs.emplace_back(&(*a)[i], &dst[i]);
    } else if (const auto* o = std::get_if<Object>(&from->data_)) {
      Object& dst = to->data_.emplace<Object>();
      for (const auto& [name, child] : *o) {
        // Names are inserted in the source's iteration order, so hinting at the end places each
        // one without a search; the null placeholder is replaced when the child's job runs.
        auto it = dst.emplace_hint(dst.end(), name, nullptr);
        jobs.emplace_back(&child, &it->second);
      }
    } else {
      to->data_ = from->data_;
    }
  }
}

bool Value::GetBool() const {
  if (!IsBool()) wrongKind(GetKind(), Kind::Bool);
  return std::get<bool>(data_);
}

double Value::GetNumber() const {
  if (!IsNumber()) wrongKind(GetKind(), Kind::Number);
  return std::get<double>(data_);
}

const std::string& Value::GetString() const {
  if (!IsString()) wrongKind(GetKind(), Kind::String);
  return std::get<std::string>(data_);
}

const Array& Value::GetArray() const {
  if (!IsArray()) wrongKind(GetKind(), Kind::Array);
  return std::get<Array>(data_);
}

Array& Value::GetArray() {
  if (!IsArray()) wrongKind(GetKind(), Kind::Array);
  return std::get<Array>(data_);
}

const Object& Value::GetObject() const {
  if (!IsObject()) wrongKind(GetKind(), Kind::Object);
  return std::get<Object>(data_);
}

Object& Value::GetObject() {
  if (!IsObject()) wrongKind(GetKind(), Kind::Object);
  return std::get<Object>(data_);
}

// Returns null both for a missing name and when the value is not an object, rather than throwing.
const Value* Value::Find(std::string_view name) const {
  const auto* o = std::get_if<Object>(&data_);
  if (o == nullptr) return nullptr;
  auto it = o->find(std::string(name));
  return it == o->end() ? nullptr : &it->second;
}

// Kinds are compared first, so "1" and 1 differ. Numbers use double ==, so 0 and -0 are equal.
// Array elements are matched by position, and object members are matched pairwise in iteration
// order, which requires equal names at each step.
bool operator==(const Value& a, const Value& b) {
  std::vector<std::pair<const Value*, const Value*>> jobs;
  jobs.emplace_back(&a, &b);
  while (!jobs.empty()) {
    auto [x, y] = jobs.back();
    jobs.pop_back();
    if (x->GetKind() != y->GetKind()) return false;
    switch (x->GetKind()) {
      case Kind::Null:
        break;
      case Kind::Bool:
        if (x->GetBool() != y->GetBool()) return false;
        break;
      case Kind::Number:
        if (x->GetNumber() != y->GetNumber()) return false;
        break;
      case Kind::String:
        if (x->GetString() != y->GetString()) return false;
        break;
      case Kind::Array: {
        const Array& xa = x->GetArray();
        const Array& ya = y->GetArray();
        if (xa.size() != ya.size()) return false;
        for (std::size_t i = 0; i < xa.size(); ++i) jobs.emplace_back(&xa[i], &ya[i]);
        break;
      }
      case Kind::Object: {
        const Object& xo = x->GetObject();
        const Object& yo = y->GetObject();
        if (xo.size() != yo.size()) return false;
        // The sizes are already equal, so j reaches yo.end() exactly when i reaches xo.end().
        for (auto i = xo.begin(), j = yo.begin(); i != xo.end(); ++i, ++j) {
          if (i->first != j->first) return false;
          jobs.emplace_back(&i->second, &j->second);
        }
        break;
      }
    }
  }
  return true;
}

namespace detail {

// Returns the index of the matching name, or count when none matches. An exact match anywhere wins
// over a case-insensitive one: with names {"id","ID"}, "ID" gives 1 and "Id" gives 0. Passing
// exact skips the second pass.
std::size_t MatchName(const std::string_view* names, std::size_t count, std::string_view name,
                      bool exact) {
  for (std::size_t i = 0; i < count; ++i) {
    if (names[i] == name) return i;
  }
  if (exact) return count;
  for (std::size_t i = 0; i < count; ++i) {
    if (ascii::EqualsIgnoreCase(names[i], name)) return i;
  }
  return count;
}

}  // namespace detail


}  // namespace molv::json
