/*
 * Turns the session, broker and command records into JSON text and back. Each record has one
 * fields() list, and both directions walk it. Writing runs from encodeJSON through encode to
 * writeValue, which recurses into members and list elements. Reading gives a JsonReader a Slot, a
 * pointer paired with the callback table for its type; the object, array, field and element
 * callbacks return the Slot to fill next. Those callbacks assign straight into the caller's
 * record, and nothing here undoes them when a read fails.
 */
#include "session/records.h"

#include <charconv>
#include <type_traits>
#include <utility>

#include "base/json_reader.h"
#include "base/json_writer.h"
#include "base/utf8.h"

namespace kst {

const std::string& Target::ProtocolOrKind() const {
  return Protocol.empty() ? Kind : Protocol;
}

const Target* findTarget(const std::vector<Target>& targets,
                         std::string_view id) {
  // The result points into targets, so it is good only until that list is changed or destroyed.
  for (const Target& t : targets) {
    if (t.ID == id) return &t;
  }
  return nullptr;
}

const Target* findTarget(const NullableList<Target>& targets,
                         std::string_view id) {
  return targets ? findTarget(*targets, id) : nullptr;
}

namespace {

constexpr bool kOmitEmpty = true;
constexpr bool kAlways = false;

// Field lists: the JSON key, the member and whether an empty value is left
// out. One list serves reading and writing.
template <class R, class F>
requires std::is_same_v<std::remove_const_t<R>, AttachmentInterface>
void fields(R& r, F&& f) {
  // Writing passes a const record and reading a mutable one, which is why the constraint strips
  // const before it compares types.
  f("interface_id", r.InterfaceID, kAlways);
  f("interface_name", r.InterfaceName, kAlways);
  f("network_name", r.NetworkName, kAlways);
}

template <class R, class F>
requires std::is_same_v<std::remove_const_t<R>, Target>
void fields(R& r, F&& f) {
  f("id", r.ID, kAlways);
  f("device_id", r.DeviceID, kAlways);
  f("lab_id", r.LabID, kAlways);
  f("name", r.Name, kAlways);
  f("lab", r.Lab, kAlways);
  f("template", r.Template, kAlways);
  f("kind", r.Kind, kAlways);
  f("protocol", r.Protocol, kAlways);
  f("node_number", r.NodeNumber, kAlways);
  f("interfaces", r.Interfaces, kOmitEmpty);
}

template <class R, class F>
requires std::is_same_v<std::remove_const_t<R>, TopologyNode>
void fields(R& r, F&& f) {
  f("id", r.ID, kAlways);
  f("name", r.Name, kAlways);
  f("template", r.Template, kAlways);
  f("icon", r.Icon, kOmitEmpty);
  f("left", r.Left, kAlways);
  f("top", r.Top, kAlways);
  f("running", r.Running, kAlways);
}

template <class R, class F>
requires std::is_same_v<std::remove_const_t<R>, TopologyNetwork>
void fields(R& r, F&& f) {
  f("id", r.ID, kAlways);
  f("name", r.Name, kAlways);
  f("type", r.Type, kAlways);
  f("icon", r.Icon, kOmitEmpty);
  f("hidden", r.Hidden, kOmitEmpty);
  f("left", r.Left, kAlways);
  f("top", r.Top, kAlways);
}

template <class R, class F>
requires std::is_same_v<std::remove_const_t<R>, TopologyLink>
void fields(R& r, F&& f) {
  f("node_id", r.NodeID, kAlways);
  f("network_id", r.NetworkID, kAlways);
}

template <class R, class F>
requires std::is_same_v<std::remove_const_t<R>, Lab>
void fields(R& r, F&& f) {
  // An omitted member reads back equal, since a fresh record already holds the empty value that
  // the missing key stands for.
  f("id", r.ID, kOmitEmpty);
  f("name", r.Name, kAlways);
  f("node_count", r.NodeCount, kAlways);
  f("running_count", r.RunningCount, kAlways);
  f("topology_available", r.TopologyAvailable, kAlways);
  f("layout_available", r.LayoutAvailable, kAlways);
  f("folder_segments", r.FolderSegments, kOmitEmpty);
  f("folder_path", r.FolderPath, kOmitEmpty);
  f("read_only", r.ReadOnly, kOmitEmpty);
  f("source", r.Source, kOmitEmpty);
  f("nodes", r.Nodes, kOmitEmpty);
  f("networks", r.Networks, kOmitEmpty);
  f("links", r.Links, kOmitEmpty);
}

template <class R, class F>
requires std::is_same_v<std::remove_const_t<R>, RoutedRoute>
void fields(R& r, F&& f) {
  f("device_id", r.DeviceID, kAlways);
  f("edge_device_id", r.EdgeDeviceID, kAlways);
  f("edge_interface_id", r.EdgeInterfaceID, kAlways);
  f("address", r.Address, kAlways);
  f("prefix", r.Prefix, kAlways);
}

template <class R, class F>
requires std::is_same_v<std::remove_const_t<R>, Session>
void fields(R& r, F&& f) {
  f("server", r.Server, kAlways);
  f("username", r.Username, kAlways);
  f("token", r.Token, kAlways);
  f("expires_at", r.ExpiresAt, kAlways);
  // Written even when unset, so a saved session comes back with the same difference between null
  // and [].
  f("targets", r.Targets, kAlways);
  f("labs", r.Labs, kAlways);
}

template <class R, class F>
requires std::is_same_v<std::remove_const_t<R>, sessionResponse>
void fields(R& r, F&& f) {
  f("ok", r.OK, kAlways);
  f("username", r.Username, kAlways);
  f("token", r.Token, kAlways);
  f("expires_at", r.ExpiresAt, kAlways);
  f("targets", r.Targets, kAlways);
  f("labs", r.Labs, kAlways);
  f("error", r.Error, kAlways);
}

template <class R, class F>
requires std::is_same_v<std::remove_const_t<R>, labResponse>
void fields(R& r, F&& f) {
  f("ok", r.OK, kAlways);
  f("lab", r.Lab, kAlways);
  f("error", r.Error, kAlways);
}

template <class R, class F>
requires std::is_same_v<std::remove_const_t<R>, routedResponse>
void fields(R& r, F&& f) {
  f("ok", r.OK, kAlways);
  f("route", r.Route, kOmitEmpty);
  f("routes", r.Routes, kOmitEmpty);
  // Left out both when unset and when empty, so whoever reads the written text finds it unset in
  // either case.
  f("targets", r.Targets, kOmitEmpty);
  f("removed", r.Removed, kOmitEmpty);
  f("error", r.Error, kOmitEmpty);
}

template <class R, class F>
requires std::is_same_v<std::remove_const_t<R>, credentialInput>
void fields(R& r, F&& f) {
  f("username", r.Username, kAlways);
  f("password", r.Password, kAlways);
}

template <class R, class F>
requires std::is_same_v<std::remove_const_t<R>, readyMessage>
void fields(R& r, F&& f) {
  f("type", r.Type, kAlways);
  f("expires_at", r.ExpiresAt, kAlways);
  f("code", r.Code, kAlways);
}

template <class R, class F>
requires std::is_same_v<std::remove_const_t<R>, commandResponse>
void fields(R& r, F&& f) {
  f("ok", r.OK, kAlways);
  f("server", r.Server, kOmitEmpty);
  f("username", r.Username, kOmitEmpty);
  f("expires_at", r.ExpiresAt, kOmitEmpty);
  f("targets", r.Targets, kOmitEmpty);
  f("labs", r.Labs, kOmitEmpty);
  f("lab", r.Lab, kOmitEmpty);
  f("revoked", r.Revoked, kOmitEmpty);
  f("version", r.Version, kOmitEmpty);
  f("status", r.Status, kOmitEmpty);
  f("port", r.Port, kOmitEmpty);
  f("target_id", r.TargetID, kOmitEmpty);
  f("protocol", r.Protocol, kOmitEmpty);
  // A latency of 0 is left out just like an unset one, so a missing key has to be read as 0.
  f("latency_ms", r.LatencyMS, kOmitEmpty);
  f("target_count", r.TargetCount, kOmitEmpty);
  f("lab_count", r.LabCount, kOmitEmpty);
}

// Holds for a type that some fields() overload accepts. Strings, integers, bools and lists fail
// it, which keeps the Record templates below from competing with the ones for those types.
template <class R>
concept Record = requires(R& r) {
  fields(r, [](const char*, auto&, bool) {});
};

// Upper-cases an ASCII letter; the few non-ASCII letters whose lower-case
// then upper-case form is an ASCII letter fold to it (the long s to S, the
// Kelvin sign to K, the dotted and dotless i to I). Anything else cannot
// match an ASCII key and folds to 0.
char foldRune(char32_t r) {
  // ASCII other than lower-case letters passes through, so '_' matches only itself, and a NUL
  // comes out as 0, the value for no match.
  if (r < 0x80) {
    return (r >= 'a' && r <= 'z') ? static_cast<char>(r - 'a' + 'A')
                                  : static_cast<char>(r);
  }
  switch (r) {
    case 0x017F:
      return 'S';
    case 0x212A:
      return 'K';
    case 0x0130:
    case 0x0131:
      return 'I';
    default:
      return 0;
  }
}

// Walks key by character and name by byte, which works because the field names are plain ASCII. i
// advances by the bytes decodeRune used and j by one, so "server" spelled with a long s, seven
// bytes in UTF-8, still matches the six-byte name.
bool foldEquals(std::string_view key, std::string_view name) {
  std::size_t j = 0;
  for (std::size_t i = 0; i < key.size();) {
    char32_t r;
    i += decodeRune(key, i, &r);
    const char folded = foldRune(r);
    if (folded == 0 || j >= name.size() ||
        folded != foldRune(static_cast<unsigned char>(name[j]))) {
      return false;
    }
    ++j;
  }
  // A name longer than the key fails here: "serve" against "server" ends with j at 5 of 6.
  return j == name.size();
}

//---- reading

template <class T>
struct Ops;

// Picks the table from the pointer's static type. The callbacks get the pointer back as void* and
// cast it without a check, so a Slot must not pair a pointer with another type's table. It owns
// nothing: the target has to outlive it.
template <class T>
Slot slotOf(T* p) {
  return Slot{p, &Ops<T>::ops};
}

// Looks twice, so an exact match wins even when a field that matches only by case comes earlier in
// the list. fields() cannot be stopped midway, hence the test that nothing was found yet. A key
// that fits neither way returns the default Slot, without a target.
template <class R>
Slot recordField(void* record, std::string_view key) {
  R& r = *static_cast<R*>(record);
  Slot found;
  fields(r, [&](const char* name, auto& member, bool) {
    if (found.target == nullptr && key == name) found = slotOf(&member);
  });
  if (found.target != nullptr) return found;
  fields(r, [&](const char* name, auto& member, bool) {
    if (found.target == nullptr && foldEquals(key, name)) {
      found = slotOf(&member);
    }
  });
  return found;
}

// Shared by strings, integers, bools and records: after {"name":"a","name":null} the name is still
// "a".
void ignoreNull(void*) {}

template <>
struct Ops<std::string> {
  // Sets only the callbacks for the JSON kinds this type takes and leaves the others at SlotOps'
  // defaults. The tables below follow the same pattern.
  static inline const SlotOps ops = [] {
    SlotOps o;
    o.string = [](void* t, std::string&& v) {
      *static_cast<std::string*>(t) = std::move(v);
      return true;
    };
    o.null = ignoreNull;
    return o;
  }();
};

template <>
struct Ops<std::int64_t> {
  static inline const SlotOps ops = [] {
    SlotOps o;
    o.number = [](void* t, std::string_view literal) {
      std::int64_t v = 0;
      const char* end = literal.data() + literal.size();
      auto [p, ec] = std::from_chars(literal.data(), end, v);
      // The whole literal must be used up: from_chars stops at the '.' of 1.5 and at the 'e' of
      // 1e3, so p falls short of end. 9223372036854775808, one past the largest value, sets ec
      // instead. The target is written only after both checks.
      if (ec != std::errc() || p != end) return false;
      *static_cast<std::int64_t*>(t) = v;
      return true;
    };
    o.null = ignoreNull;
    return o;
  }();
};

template <>
struct Ops<bool> {
  static inline const SlotOps ops = [] {
    SlotOps o;
    o.boolean = [](void* t, bool v) {
      *static_cast<bool*>(t) = v;
      return true;
    };
    o.null = ignoreNull;
    return o;
  }();
};

template <Record R>
struct Ops<R> {
  static inline const SlotOps ops = [] {
    SlotOps o;
    // A record is its own object, so address and table stay the same, and field then picks the
    // member for each key.
    o.object = [](void* t) { return Slot{t, &Ops::ops}; };
    o.field = recordField<R>;
    o.null = ignoreNull;
    return o;
  }();
};

template <Record R>
struct Ops<std::optional<R>> {
  static inline const SlotOps ops = [] {
    SlotOps o;
    o.object = [](void* t) {
      auto& opt = *static_cast<std::optional<R>*>(t);
      // Creates the record only when there is none, so a repeated key decodes over the first
      // object and keeps members the second one lacks. The Slot returned uses R's own table, which
      // is why this one needs no field callback.
      if (!opt) opt.emplace();
      return slotOf(&*opt);
    };
    o.null = [](void* t) { static_cast<std::optional<R>*>(t)->reset(); };
    return o;
  }();
};

template <class T>
struct Ops<std::vector<T>> {
  static inline const SlotOps ops = [] {
    SlotOps o;
    o.array = [](void* t) { return Slot{t, &Ops::ops}; };
    // Growing the list can move its elements, so a Slot for an earlier element, or for anything
    // stored inside it, must not be used after the next call.
    o.element = [](void* t, std::size_t i) {
      auto& v = *static_cast<std::vector<T>*>(t);
      // Elements already there are decoded into, as later duplicates do.
      if (i >= v.size()) v.resize(i + 1);
      return slotOf(&v[i]);
    };
    // Cuts off what an earlier duplicate left behind: after a list of three, a second list of one
    // element ends with n = 1 and drops the other two.
    o.endArray = [](void* t, std::size_t n) {
      static_cast<std::vector<T>*>(t)->resize(n);
    };
    // A plain list has no unset state, so null empties it, unlike the scalars, which keep their
    // value.
    o.null = [](void* t) { static_cast<std::vector<T>*>(t)->clear(); };
    return o;
  }();
};

template <class T>
struct Ops<NullableList<T>> {
  static inline const SlotOps ops = [] {
    SlotOps o;
    o.array = [](void* t) {
      auto& opt = *static_cast<NullableList<T>*>(t);
      // Makes the list exist before any element arrives, so [] ends as an empty list and not as an
      // unset one. The vector's table takes over from here.
      if (!opt) opt.emplace();
      return slotOf(&*opt);
    };
    o.null = [](void* t) { static_cast<NullableList<T>*>(t)->reset(); };
    return o;
  }();
};

//---- writing

void writeValue(JsonWriter& w, const std::string& v) { w.string(v); }
void writeValue(JsonWriter& w, std::int64_t v) { w.integer(v); }
void writeValue(JsonWriter& w, bool v) { w.boolean(v); }

// Declared ahead because the list and optional templates below call it for their contents, while
// its definition needs the isEmpty overloads.
template <Record R>
void writeValue(JsonWriter& w, const R& r);

template <class T>
void writeValue(JsonWriter& w, const std::vector<T>& v) {
  w.beginArray();
  for (const T& e : v) writeValue(w, e);
  w.endArray();
}

template <class T>
void writeValue(JsonWriter& w, const std::optional<T>& v) {
  // Reached for members that are not omitted, such as a session's unset targets.
  if (!v) return w.null();
  writeValue(w, *v);
}

// Whether to omit is a run-time argument, so each member type needs an isEmpty overload to
// compile, even where the field is always written.
bool isEmpty(const std::string& v) { return v.empty(); }
bool isEmpty(std::int64_t v) { return v == 0; }
bool isEmpty(bool v) { return !v; }
template <class T>
bool isEmpty(const std::vector<T>& v) {
  return v.empty();
}
template <class T>
bool isEmpty(const NullableList<T>& v) {
  return !v || v->empty();
}
template <Record R>
bool isEmpty(const std::optional<R>& v) {
  // Only an unset record counts as empty; one whose members are all blank is still written.
  return !v;
}
// A nested record is always written (labResponse's lab).
template <Record R>
bool isEmpty(const R&) {
  return false;
}

template <Record R>
void writeValue(JsonWriter& w, const R& r) {
  w.beginObject();
  fields(r, [&](const char* name, const auto& member, bool omitEmpty) {
    // Decided before the key goes out, since a key must be followed by a value.
    if (omitEmpty && isEmpty(member)) return;
    w.key(name);
    writeValue(w, member);
  });
  w.endObject();
}

template <class T>
std::string encode(const T& v, JsonFormat f) {
  JsonWriter w;
  w.indent = f.indent;
  w.escapeHTML = f.escapeHTML;
  writeValue(w, v);
  // The move is needed: out is a member of w, and returning it plainly would copy the text.
  return std::move(w.out);
}

// On false, *out may already hold some of the input. A caller that must keep its old record
// decodes into a local one first, as loadSession does.
template <class T>
bool decodeWhole(std::string_view text, T* out) {
  return readWholeJSON(text, slotOf(out));
}

}  // namespace

// The templates above are private to this file, so a record can be written or read elsewhere only
// through an overload here that is also declared in the header.
std::string encodeJSON(const Session& v, JsonFormat f) { return encode(v, f); }
std::string encodeJSON(const commandResponse& v, JsonFormat f) {
  return encode(v, f);
}
std::string encodeJSON(const routedResponse& v, JsonFormat f) {
  return encode(v, f);
}
std::string encodeJSON(const Lab& v, JsonFormat f) { return encode(v, f); }
std::string encodeJSON(const Target& v, JsonFormat f) { return encode(v, f); }
std::string encodeJSON(const sessionResponse& v, JsonFormat f) {
  return encode(v, f);
}
std::string encodeJSON(const labResponse& v, JsonFormat f) {
  return encode(v, f);
}
std::string encodeJSON(const credentialInput& v, JsonFormat f) {
  return encode(v, f);
}
std::string encodeJSON(const readyMessage& v, JsonFormat f) {
  return encode(v, f);
}

bool decodeJSON(std::string_view t, Session* out) {
  return decodeWhole(t, out);
}
bool decodeJSON(std::string_view t, readyMessage* out) {
  return decodeWhole(t, out);
}
bool decodeJSON(std::string_view t, sessionResponse* out) {
  return decodeWhole(t, out);
}
bool decodeJSON(std::string_view t, labResponse* out) {
  return decodeWhole(t, out);
}
bool decodeJSON(std::string_view t, routedResponse* out) {
  return decodeWhole(t, out);
}
bool decodeJSON(std::string_view t, credentialInput* out) {
  return decodeWhole(t, out);
}

// The reader works through a pointer to *out, so the record must stay alive and in place for as
// long as the stream is fed.
JsonStream::JsonStream(sessionResponse* out, std::size_t limit)
    : reader_(std::make_unique<JsonReader>(slotOf(out), limit)) {}
JsonStream::JsonStream(labResponse* out, std::size_t limit)
    : reader_(std::make_unique<JsonReader>(slotOf(out), limit)) {}
JsonStream::JsonStream(routedResponse* out, std::size_t limit)
    : reader_(std::make_unique<JsonReader>(slotOf(out), limit)) {}
JsonStream::JsonStream(credentialInput* out, std::size_t limit)
    : reader_(std::make_unique<JsonReader>(slotOf(out), limit)) {}
JsonStream::JsonStream(Session* out, std::size_t limit)
    : reader_(std::make_unique<JsonReader>(slotOf(out), limit)) {}
JsonStream::JsonStream(readyMessage* out, std::size_t limit)
    : reader_(std::make_unique<JsonReader>(slotOf(out), limit)) {}
// Defined here because the header only declares JsonReader, and unique_ptr needs the complete type
// to delete it.
JsonStream::~JsonStream() = default;

JsonStream::State JsonStream::feed(std::string_view chunk) {
  return reader_->feed(chunk);
}
JsonStream::State JsonStream::finish() { return reader_->finish(); }
JsonStream::State JsonStream::state() const { return reader_->state(); }

}  // namespace kst
