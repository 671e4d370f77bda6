// Decoding with simdjson's On-Demand API, error codes only (no exceptions).
//
// Every object is read by one pass over its fields (ForFields), matching the
// keys we know and letting simdjson skip the rest, so key order does not
// matter and unknown keys cost only a skip. Errors are built as a path plus a
// description on the way out (At/AtIndex), so success costs no strings.
#include "discord/json.h"

#include <simdjson.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <limits>
#include <memory>
#include <type_traits>
#include <utility>

namespace discord::json {
namespace {

namespace od = simdjson::ondemand;
using simdjson::error_code;

// ---- Errors ------------------------------------------------------------------

// A decoding error: where (a path such as "members[3].user.id", built
// outwards as the error returns) and what.
struct Fault {
  std::string path;
  std::string what;
};
using Err = std::unique_ptr<Fault>;  // null: success

// The path starts empty because the reader that finds a fault does not know where its value sits.
// The callers it returns through add that with At and AtIndex.
Err Fail(std::string what) { return std::make_unique<Fault>(Fault{{}, std::move(what)}); }

// Prefixes the path of `e` (if any) with an object key.
Err At(std::string_view key, Err e) {
  // Keys are joined with a dot, but an index follows its key directly, hence the test for '['. A
  // missing "id" starts as path "id". At("user") makes it "user.id", AtIndex(3) makes
  // "[3].user.id", and At("members") makes "members[3].user.id". A null `e` passes through
  // untouched, so readers can wrap each result without testing it first.
  if (e) {
    if (!e->path.empty() && e->path[0] != '[') e->path.insert(0, 1, '.');
    e->path.insert(0, key);
  }
  return e;
}

// Prefixes the path of `e` (if any) with an array index.
Err AtIndex(size_t index, Err e) {
  if (e) {
    // The dot goes after the index when a key follows ("[3].user") and is left out when another
    // index follows ("[3][0]").
    std::string p = "[" + std::to_string(index) + "]";
    if (!e->path.empty() && e->path[0] != '[') p += '.';
    e->path.insert(0, p);
  }
  return e;
}

// Names the absent key as the path, so the message reads "id: missing" and takes outer keys and
// indexes like any other fault.
Err Missing(std::string_view key) { return At(key, Fail("missing")); }

// Turns a simdjson error met while reading a value into a description.
// INCORRECT_TYPE means the JSON was fine but not what we wanted.
Err Simd(error_code e, std::string_view expected) {
  switch (e) {
    case simdjson::INCORRECT_TYPE:
      // `expected` becomes the whole message, so callers pass a full phrase such as "expected a
      // string". The default branch does not use it and reports simdjson's own text instead.
      return Fail(std::string(expected));
    case simdjson::NUMBER_OUT_OF_RANGE:
      return Fail("number out of range");
    default:
      return Fail(std::string("malformed JSON (") + simdjson::error_message(e) + ")");
  }
}

util::Status ToStatus(Err e) {
  if (!e) return util::Status::OK();
  // The path is empty when the root value itself is at fault. Otherwise the message reads like
  // "members[3].user.id: missing".
  if (e->path.empty()) return util::Status::InvalidArgument(std::move(e->what));
  return util::Status::InvalidArgument(e->path + ": " + e->what);
}

// Returns from the innermost function or lambda, which must return Err. A lambda that uses it next
// to `return nullptr` needs an explicit `-> Err`, since the two returns would deduce different
// types. The preprocessor splits arguments at commas, so any comma in `expr` must stay inside
// parentheses, as in the ForFields calls below.
#define RETURN_IF_ERR(expr)              \
  do {                                   \
    if (Err err_ = (expr)) return err_;  \
  } while (0)

// ---- Per-thread parser and padded input --------------------------------------

// simdjson reads up to SIMDJSON_PADDING bytes past the end of its input, so
// the text is copied into a buffer with room for that. Buffer and parser are
// reused by each thread: a frame costs one memcpy, not an allocation.
struct ThreadParser {
  od::parser parser;
  // Holds the text of the latest Start() on this thread. The next one overwrites or replaces it,
  // so views into it end there.
  std::unique_ptr<char[]> buffer;
  size_t capacity = 0;  // bytes in `buffer`, padding included
};

ThreadParser& Local() {
  // One instance per thread means no locking, but also that a decoder must not be called from
  // inside another decoder's callback: the inner Start() would overwrite the text the outer one is
  // still walking.
  thread_local ThreadParser tp;
  return tp;
}

// A text larger than this (a big guild's GUILD_CREATE, member chunks, long
// REST lists) gets its buffers for the one parse: they are released after
// it rather than kept for the thread's life at the largest size ever seen.
constexpr size_t kKeptCapacity = 64 << 10;

// Frees the thread's buffers when they grew beyond kKeptCapacity. Only once
// nothing points into them any more.
void ReleaseIfLarge(ThreadParser& tp) {
  // Both sizes are tested because the parser grows its own storage apart from the buffer. It is
  // the capacity that counts, not the text: with 40000 bytes held and 41000 needed, doubling gives
  // 80000, which is over 65536 and is released after that parse.
  if (tp.capacity <= kKeptCapacity && tp.parser.capacity() <= kKeptCapacity) return;
  tp.buffer.reset();
  // Must go to zero together with the buffer. Start() trusts `capacity` and would otherwise copy
  // into a null pointer.
  tp.capacity = 0;
  // Assigning a new parser frees the old one's storage, including the unescaped strings that keys
  // and string views point to.
  tp.parser = od::parser();
}

// Copies `text` into the thread's padded buffer and starts iterating it.
error_code Start(ThreadParser& tp, std::string_view text, od::document* doc) {
  // The padding is part of the need, so a text that fits the buffer exactly still makes it grow.
  const size_t need = text.size() + simdjson::SIMDJSON_PADDING;
  if (tp.capacity < need) {
    // Doubling keeps slowly growing texts from allocating each time. With 4096 held and 5000
    // needed, the maximum of 5000, 8192 and 4096 gives 8192. The old content is not carried over,
    // as the whole text is copied in next.
    size_t cap = std::max<size_t>({need, tp.capacity * 2, 4096});
    tp.buffer.reset(new char[cap]);
    tp.capacity = cap;
  }
  // An empty view may hold a null pointer, which memcpy must not be given even for zero bytes.
  if (!text.empty()) std::memcpy(tp.buffer.get(), text.data(), text.size());
  // The buffer comes uninitialised from new[] or still holds an earlier, longer text, so the bytes
  // after this text are cleared on every call.
  std::memset(tp.buffer.get() + text.size(), 0, simdjson::SIMDJSON_PADDING);
  // The last argument is the allocated size. simdjson checks that it exceeds the length by at
  // least the padding.
  return tp.parser.iterate(tp.buffer.get(), text.size(), tp.capacity).get(*doc);
}

// Parses `text`, whose root must be an object or array (`expected` describes
// which), and hands the root to `f`. Anything after the root value is an
// error.
// `f` must not keep views into the parsed text: its buffer may be released.
template <typename F>
util::Status ParseRoot(std::string_view text, std::string_view expected, F&& f) {
  ThreadParser& tp = Local();
  // Declared outside the inner block because it outlives the document. A Fault owns its strings,
  // so it can still be read after the buffers are released.
  Err err;
  {
    // The document refers to the parser and the buffer, so this block ends its life before
    // ReleaseIfLarge() may free them.
    od::document doc;
    if (error_code e = Start(tp, text, &doc)) {
      err = Simd(e, expected);
    } else if (od::value root; (e = doc.get_value().get(root))) {
      // simdjson will not hand out a root string, number, boolean or null as a value and reports
      // it with this code. It is a wrong type rather than bad JSON, so the caller's phrase is
      // used. An array where an object is wanted passes here and is refused by ForFields inside
      // `f`.
      err = e == simdjson::SCALAR_DOCUMENT_AS_VALUE ? Fail(std::string(expected)) : Simd(e, expected);
    } else {
      err = f(root);
      // current_location() fails with OUT_OF_BOUNDS once everything was read.
      const char* rest = nullptr;
      // Skipped after an error, since `f` then stopped midway and unread text is expected. On
      // success `f` must have walked the root to its end, or its own remainder would count as
      // trailing content. `{"a":1} x` is refused here.
      if (!err && doc.current_location().get(rest) == simdjson::SUCCESS) {
        err = Fail("unexpected content after the JSON value");
      }
    }
  }
  ReleaseIfLarge(tp);
  // Runs after the release, which is fine because `err` holds copies and no views.
  return ToStatus(std::move(err));
}

// ---- Values ------------------------------------------------------------------

// Calls f(key, value) for each member of the object `v`; stops at the first
// error. `f` must consume the value or leave it alone (simdjson skips it).
template <typename F>
Err ForFields(od::value& v, F&& f) {
  od::object obj;
  // A null is refused here too. Readers that accept null test for it with IsNull before they get
  // this far.
  if (error_code e = v.get_object().get(obj)) return Simd(e, "expected an object");
  for (auto field : obj) {
    // The key is unescaped into the parser's string storage, so it stays valid while the value,
    // however deeply nested, is read and can still be used for the error path afterwards.
    std::string_view key;
    if (error_code e = field.unescaped_key().get(key)) return Simd(e, "expected an object");
    od::value value;
    if (error_code e = field.value().get(value)) return At(key, Simd(e, "malformed value"));
    // The key is not added here: `f` wraps its own results with At(k, ...). Adding it in both
    // places would double it in the path. A key that occurs twice calls `f` twice, so for plain
    // values the last one wins.
    RETURN_IF_ERR(f(key, value));
  }
  return nullptr;
}

// Calls f(element) for each element of the array `v`.
template <typename F>
Err ForElements(od::value& v, F&& f) {
  od::array arr;
  if (error_code e = v.get_array().get(arr)) return Simd(e, "expected an array");
  // Counts from zero and is used only for error paths.
  size_t index = 0;
  for (auto element : arr) {
    od::value value;
    if (error_code e = element.get(value)) return AtIndex(index, Simd(e, "malformed value"));
    // Unlike ForFields, this adds the position itself, so `f` returns its error without an index.
    if (Err err = f(value)) return AtIndex(index, std::move(err));
    ++index;
  }
  return nullptr;
}

// True (and the value consumed) when `v` is null.
Err IsNull(od::value& v, bool* null) {
  // When the value is not null it has not been consumed, so the caller can go on to read it with a
  // typed reader. The Opt... readers rely on this.
  if (error_code e = v.is_null().get(*null)) return Simd(e, "malformed value");
  return nullptr;
}

Err Str(od::value& v, std::string* out) {
  std::string_view s;
  if (error_code e = v.get_string().get(s)) return Simd(e, "expected a string");
  // The view points into the parser's string storage, which the next parse on this thread reuses,
  // so the text is copied out.
  out->assign(s.data(), s.size());
  return nullptr;
}

// A string, or null/absent for "".
Err OptStr(od::value& v, std::string* out) {
  // Covers a null value. An absent key never leads here: the field then keeps the value its struct
  // was created with. The same holds for the other Opt... readers.
  bool null = false;
  RETURN_IF_ERR(IsNull(v, &null));
  if (null) {
    out->clear();
    return nullptr;
  }
  return Str(v, out);
}

template <class Tag>
Err Id(od::value& v, discord::Id<Tag>* out) {
  std::string_view s;
  // A bare JSON number is refused even if its digits would make a valid ID, because IDs are read
  // from strings.
  if (error_code e = v.get_string().get(s)) return Simd(e, "expected a snowflake ID string");
  const std::optional<discord::Id<Tag>> id = discord::Id<Tag>::Parse(s);
  // `*out` is written only after a successful parse, so bad text leaves it as it was.
  if (!id) return Fail("not a snowflake ID");
  *out = *id;
  return nullptr;
}

template <class Tag>
Err OptId(od::value& v, discord::Id<Tag>* out) {
  bool null = false;
  RETURN_IF_ERR(IsNull(v, &null));
  if (null) {
    *out = {};
    return nullptr;
  }
  return Id(v, out);
}

Err Int64(od::value& v, int64_t* out) {
  if (error_code e = v.get_int64().get(*out)) return Simd(e, "expected an integer");
  return nullptr;
}

Err Int(od::value& v, int* out) {
  int64_t x = 0;
  RETURN_IF_ERR(Int64(v, &x));
  // Checked before the cast, which would change the value: 3000000000 fits in 64 bits but exceeds
  // 2147483647, so it is reported as out of range.
  if (x < std::numeric_limits<int>::min() || x > std::numeric_limits<int>::max()) {
    return Fail("number out of range");
  }
  *out = static_cast<int>(x);
  return nullptr;
}

// An integer, or null/absent for 0.
template <typename T>
Err OptInt(od::value& v, T* out) {
  bool null = false;
  RETURN_IF_ERR(IsNull(v, &null));
  if (null) {
    *out = 0;
    return nullptr;
  }
  // Picks the reader at compile time. `T` is either int, with the range check of Int(), or
  // int64_t; another type does not compile, because Int64() takes an int64_t pointer.
  if constexpr (std::is_same_v<T, int>) {
    return Int(v, out);
  } else {
    return Int64(v, out);
  }
}

// A permission bit set: a decimal string (null/absent: 0).
Err PermissionBits(od::value& v, uint64_t* out) {
  std::string text;
  // Null leaves `text` empty, and so does an empty string; both give 0.
  RETURN_IF_ERR(OptStr(v, &text));
  uint64_t bits = 0;
  if (!text.empty()) {
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), bits);
    // Parsing has to reach the end of the text, so "12x" fails although 12 was read. A minus sign
    // is not accepted for an unsigned type, and a value above 64 bits sets `ec`. "1024" gives
    // 1024, which is bit 10 alone.
    if (ec != std::errc() || p != text.data() + text.size()) return Fail("not a permission bit set");
  }
  *out = bits;
  return nullptr;
}

Err Bool(od::value& v, bool* out) {
  if (error_code e = v.get_bool().get(*out)) return Simd(e, "expected a boolean");
  return nullptr;
}

// A boolean, or null/absent for false.
Err OptBool(od::value& v, bool* out) {
  bool null = false;
  RETURN_IF_ERR(IsNull(v, &null));
  if (null) {
    *out = false;
    return nullptr;
  }
  return Bool(v, out);
}

Err Double(od::value& v, double* out) {
  // Accepts integers as well as fractions, so 1 and 1.5 both work.
  if (error_code e = v.get_double().get(*out)) return Simd(e, "expected a number");
  return nullptr;
}

// An array of snowflakes (role lists).
template <class Tag>
Err IdList(od::value& v, std::vector<discord::Id<Tag>>* out) {
  // Clearing first means a repeated key replaces the list instead of appending to it.
  out->clear();
  return ForElements(v, [&](od::value& e) -> Err {
    // The element is added first and then filled in place. After a failure the list therefore ends
    // with an unfinished element; the Decode functions return the error and drop the whole result.
    // The pointer to back() is used before the next emplace_back can move the elements.
    out->emplace_back();
    return Id(e, &out->back());
  });
}

// An array of objects read by `read`.
template <typename T, typename Read>
Err List(od::value& v, std::vector<T>* out, Read read) {
  out->clear();
  return ForElements(v, [&](od::value& e) -> Err {
    // `read` takes the value and a pointer to the new element, so any reader of the form
    // Read...(value, T*) can be passed by name. Elements start default-constructed, and keys that
    // are absent keep those defaults.
    out->emplace_back();
    return read(e, &out->back());
  });
}

// An object read by `read`, or null/absent for none.
template <typename T, typename Read>
Err Optional(od::value& v, std::optional<T>* out, Read read) {
  bool null = false;
  RETURN_IF_ERR(IsNull(v, &null));
  if (null) {
    out->reset();
    return nullptr;
  }
  // The optional is engaged before reading so that `read` has an object to fill. It stays engaged,
  // partly filled, if `read` fails.
  out->emplace();
  return read(v, &**out);
}

// A list read by `read`, or null/absent for an empty one.
template <typename T, typename Read>
Err OptList(od::value& v, std::vector<T>* out, Read read) {
  bool null = false;
  RETURN_IF_ERR(IsNull(v, &null));
  if (null) {
    out->clear();
    return nullptr;
  }
  // List() accepts no null itself. Readers call it directly where a null list should be an error,
  // as for a guild's roles and channels.
  return List(v, out, read);
}

// The raw text of `v` (any JSON value), without trailing white space.
Err Raw(od::value& v, std::string_view* out) {
  // The type is looked at without consuming the value, because objects and arrays need a different
  // call from scalars to get their full extent.
  od::json_type type;
  if (error_code e = v.type().get(type)) return Simd(e, "malformed value");
  error_code e = simdjson::SUCCESS;
  if (type == od::json_type::object) {
    od::object obj;
    e = v.get_object().get(obj);
    // raw_json() walks to the closing bracket, so the whole object is consumed and the enclosing
    // ForFields continues after it.
    if (!e) e = obj.raw_json().get(*out);
  } else if (type == od::json_type::array) {
    od::array arr;
    e = v.get_array().get(arr);
    if (!e) e = arr.raw_json().get(*out);
  } else {
    *out = v.raw_json_token();
  }
  if (e) return Simd(e, "malformed value");
  // The token of a scalar can run on over white space up to the next token. Trimming makes
  // comparisons with literals such as "false" in IsEmptyValue work.
  while (!out->empty() && (out->back() == ' ' || out->back() == '\t' || out->back() == '\n' ||
                           out->back() == '\r')) {
    out->remove_suffix(1);
  }
  return nullptr;
}

// ---- Objects -----------------------------------------------------------------

Err ReadUser(od::value& v, User* u) {
  // The flags record that a key was seen, which the fields alone cannot tell: an empty username
  // and an absent one look the same afterwards. The other object readers work the same way.
  bool has_id = false, has_username = false;
  RETURN_IF_ERR(ForFields(v, [&](std::string_view k, od::value& f) -> Err {
    if (k == "id") {
      has_id = true;
      return At(k, Id(f, &u->id));
    }
    if (k == "username") {
      has_username = true;
      return At(k, Str(f, &u->username));
    }
    if (k == "discriminator") return At(k, OptStr(f, &u->discriminator));
    if (k == "avatar") return At(k, OptStr(f, &u->avatar));
    if (k == "bot") return At(k, OptBool(f, &u->bot));
    return nullptr;
  }));
  // Checked after the whole pass, since the keys may come in any order. If several are missing,
  // the first one tested is reported.
  if (!has_id) return Missing("id");
  if (!has_username) return Missing("username");
  return nullptr;
}

// A guild member. Its `user` is required: every member object this client
// decodes carries one (only message authors' partial members lack it, and
// those are not decoded).
Err ReadMember(od::value& v, Member* m) {
  bool has_user = false, has_roles = false;
  RETURN_IF_ERR(ForFields(v, [&](std::string_view k, od::value& f) -> Err {
    if (k == "user") {
      has_user = true;
      return At(k, ReadUser(f, &m->user));
    }
    if (k == "roles") {
      has_roles = true;
      // Read with IdList, which refuses null, so a member without roles must send an empty array.
      return At(k, IdList(f, &m->roles));
    }
    if (k == "nick") return At(k, OptStr(f, &m->nick));
    // Often absent, because the surrounding payload names the guild. Readers of such payloads fill
    // it in afterwards; ReadMemberWithGuild insists on it instead.
    if (k == "guild_id") return At(k, OptId(f, &m->guild_id));
    return nullptr;
  }));
  if (!has_user) return Missing("user");
  if (!has_roles) return Missing("roles");
  return nullptr;
}

Err ReadRole(od::value& v, Role* r) {
  bool has_id = false, has_name = false;
  RETURN_IF_ERR(ForFields(v, [&](std::string_view k, od::value& f) -> Err {
    if (k == "id") {
      has_id = true;
      return At(k, Id(f, &r->id));
    }
    if (k == "name") {
      has_name = true;
      return At(k, Str(f, &r->name));
    }
    if (k == "position") return At(k, OptInt(f, &r->position));
    // Selects the uint64_t overload of PermissionBits by the field's type. Overwrites use the
    // overload further down, which keeps the digits as text.
    if (k == "permissions") return At(k, PermissionBits(f, &r->permissions));
    if (k == "color") return At(k, OptInt(f, &r->color));
    if (k == "hoist") return At(k, OptBool(f, &r->hoist));
    if (k == "mentionable") return At(k, OptBool(f, &r->mentionable));
    if (k == "managed") return At(k, OptBool(f, &r->managed));
    return nullptr;
  }));
  if (!has_id) return Missing("id");
  if (!has_name) return Missing("name");
  return nullptr;
}

// A permission bit set: Discord sends it as a decimal string; a plain
// integer is taken too.
Err PermissionBits(od::value& v, std::string* out) {
  // This overload does not accept null, unlike the uint64_t one: null is no number, so it falls
  // through to Str() and fails there.
  od::json_type type;
  if (error_code e = v.type().get(type)) return Simd(e, "expected a string");
  if (type == od::json_type::number) {
    uint64_t n = 0;
    if (error_code e = v.get_uint64().get(n)) return Simd(e, "expected a non-negative integer");
    *out = std::to_string(n);
    return nullptr;
  }
  RETURN_IF_ERR(Str(v, out));
  // The largest 64-bit number, 18446744073709551615, has 20 digits. Signs, spaces and an empty
  // string are refused. The text is kept as sent and not converted.
  if (out->empty() || out->size() > 20 ||
      out->find_first_not_of("0123456789") != std::string::npos) {
    return Fail("expected a decimal bit set");
  }
  return nullptr;
}

Err ReadOverwrite(od::value& v, PermissionOverwrite* o) {
  bool has_id = false, has_type = false;
  RETURN_IF_ERR(ForFields(v, [&](std::string_view k, od::value& f) -> Err {
    if (k == "id") {
      has_id = true;
      return At(k, Id(f, &o->id));
    }
    if (k == "type") {
      has_type = true;
      return At(k, Int(f, &o->type));
    }
    if (k == "allow") return At(k, PermissionBits(f, &o->allow));
    if (k == "deny") return At(k, PermissionBits(f, &o->deny));
    return nullptr;
  }));
  if (!has_id) return Missing("id");
  if (!has_type) return Missing("type");
  // An empty string cannot have come from PermissionBits, which refuses it, so empty here means
  // the key was absent. After this both fields hold decimal digits.
  if (o->allow.empty()) o->allow = "0";
  if (o->deny.empty()) o->deny = "0";
  return nullptr;
}

Err ReadChannel(od::value& v, Channel* c) {
  bool has_id = false, has_type = false;
  RETURN_IF_ERR(ForFields(v, [&](std::string_view k, od::value& f) -> Err {
    if (k == "id") {
      has_id = true;
      return At(k, Id(f, &c->id));
    }
    if (k == "type") {
      has_type = true;
      return At(k, Int(f, &c->type));
    }
    // May stay empty: channels inside GUILD_CREATE get the guild's ID from ReadGuild afterwards.
    if (k == "guild_id") return At(k, OptId(f, &c->guild_id));
    if (k == "name") return At(k, OptStr(f, &c->name));
    if (k == "parent_id") return At(k, OptId(f, &c->parent_id));
    if (k == "position") return At(k, OptInt(f, &c->position));
    if (k == "topic") return At(k, OptStr(f, &c->topic));
    if (k == "rate_limit_per_user") return At(k, OptInt(f, &c->rate_limit_per_user));
    if (k == "nsfw") return At(k, OptBool(f, &c->nsfw));
    if (k == "bitrate") return At(k, OptInt(f, &c->bitrate));
    if (k == "user_limit") return At(k, OptInt(f, &c->user_limit));
    // An error inside an overwrite gives a path such as "permission_overwrites[2].id".
    if (k == "permission_overwrites") return At(k, OptList(f, &c->permission_overwrites, ReadOverwrite));
    return nullptr;
  }));
  if (!has_id) return Missing("id");
  if (!has_type) return Missing("type");
  return nullptr;
}

// A voice state; its guild_id may be absent (inside GUILD_CREATE), the
// caller checks where it is required.
Err ReadVoiceState(od::value& v, VoiceState* s) {
  bool has_user_id = false;
  RETURN_IF_ERR(ForFields(v, [&](std::string_view k, od::value& f) -> Err {
    if (k == "user_id") {
      has_user_id = true;
      return At(k, Id(f, &s->user_id));
    }
    if (k == "guild_id") return At(k, OptId(f, &s->guild_id));
    // Null becomes the empty ID, which stands for a user who is in no voice channel.
    if (k == "channel_id") return At(k, OptId(f, &s->channel_id));
    if (k == "member") return At(k, Optional(f, &s->member, ReadMember));
    return nullptr;
  }));
  if (!has_user_id) return Missing("user_id");
  // Done after the pass because "guild_id" may come later than "member". If the guild ID is
  // absent, the member's becomes empty too, and ReadGuild then sets both.
  if (s->member) s->member->guild_id = s->guild_id;
  return nullptr;
}

Err ReadAttachment(od::value& v, MessageAttachment* a) {
  bool has_id = false, has_filename = false;
  RETURN_IF_ERR(ForFields(v, [&](std::string_view k, od::value& f) -> Err {
    if (k == "id") {
      has_id = true;
      return At(k, Id(f, &a->id));
    }
    if (k == "filename") {
      has_filename = true;
      return At(k, Str(f, &a->filename));
    }
    if (k == "size") return At(k, OptInt(f, &a->size));
    if (k == "url") return At(k, OptStr(f, &a->url));
    if (k == "content_type") return At(k, OptStr(f, &a->content_type));
    if (k == "width") return At(k, OptInt(f, &a->width));
    if (k == "height") return At(k, OptInt(f, &a->height));
    return nullptr;
  }));
  if (!has_id) return Missing("id");
  if (!has_filename) return Missing("filename");
  return nullptr;
}

Err ReadEmbedField(od::value& v, EmbedField* e) {
  // No key is required here, so an empty object gives a field with its default values.
  return ForFields(v, [&](std::string_view k, od::value& f) -> Err {
    if (k == "name") return At(k, OptStr(f, &e->name));
    if (k == "value") return At(k, OptStr(f, &e->value));
    if (k == "inline") return At(k, OptBool(f, &e->inline_));
    return nullptr;
  });
}

// A received embed: only what a transcript shows.
Err ReadEmbed(od::value& v, Embed* e) {
  return ForFields(v, [&](std::string_view k, od::value& f) -> Err {
    if (k == "title") return At(k, OptStr(f, &e->title));
    if (k == "description") return At(k, OptStr(f, &e->description));
    if (k == "fields") return At(k, OptList(f, &e->fields, ReadEmbedField));
    return nullptr;
  });
}

// A message; `has_content` (when given) tells whether `content` came, and
// `author` is required unless `partial` (MESSAGE_UPDATE may leave it out).
Err ReadMessageFields(od::value& v, Message* m, bool* has_content, bool partial) {
  // `partial` lifts only the demand for an author. The message ID and the channel ID are needed in
  // both cases, as they identify the message.
  bool has_id = false, has_channel = false, has_author = false;
  RETURN_IF_ERR(ForFields(v, [&](std::string_view k, od::value& f) -> Err {
    if (k == "id") {
      has_id = true;
      return At(k, Id(f, &m->id));
    }
    if (k == "channel_id") {
      has_channel = true;
      return At(k, Id(f, &m->channel_id));
    }
    if (k == "author") {
      has_author = true;
      return At(k, ReadUser(f, &m->author));
    }
    if (k == "guild_id") return At(k, OptId(f, &m->guild_id));
    if (k == "content") {
      // Lets the caller tell an edit that emptied the text from an update that did not mention it;
      // `m->content` is empty in both cases. It is only ever set to true here, so it must start
      // out false.
      if (has_content) *has_content = true;
      return At(k, OptStr(f, &m->content));
    }
    if (k == "timestamp") return At(k, OptStr(f, &m->timestamp));
    if (k == "edited_timestamp") return At(k, OptStr(f, &m->edited_timestamp));
    if (k == "mentions") return At(k, OptList(f, &m->mentions, ReadUser));
    if (k == "attachments") return At(k, OptList(f, &m->attachments, ReadAttachment));
    if (k == "embeds") return At(k, OptList(f, &m->embeds, ReadEmbed));
    return nullptr;
  }));
  if (!has_id) return Missing("id");
  if (!has_channel) return Missing("channel_id");
  if (!has_author && !partial) return Missing("author");
  return nullptr;
}

// Has the two-parameter form that List() expects of a reader, so DecodeMessages can pass it by
// name.
Err ReadMessage(od::value& v, Message* m) { return ReadMessageFields(v, m, nullptr, false); }

// A scalar option value as text: strings as they are, integers in decimal,
// booleans "true"/"false" (other numbers as simdjson prints them).
Err ScalarText(od::value& v, std::string* out) {
  od::json_type type;
  if (error_code e = v.type().get(type)) return Simd(e, "malformed value");
  switch (type) {
    case od::json_type::string: return Str(v, out);
    case od::json_type::boolean: {
      bool b = false;
      RETURN_IF_ERR(Bool(v, &b));
      *out = b ? "true" : "false";
      return nullptr;
    }
    case od::json_type::number: {
      int64_t n = 0;
      // Integers are tried first so that 5 becomes "5" and not "5.000000". A failed get_int64()
      // does not consume the value, so it can be read again as a double.
      if (!v.get_int64().get(n)) {
        *out = std::to_string(n);
        return nullptr;
      }
      // std::to_string writes six decimals: 1.5 becomes "1.500000". Integers too large for int64_t
      // also take this way.
      double d = 0;
      RETURN_IF_ERR(Double(v, &d));
      *out = std::to_string(d);
      return nullptr;
    }
    // Null, arrays and objects end here, so an option's "value" must be a scalar if the key is
    // present.
    default: return Fail("expected a string, number or boolean");
  }
}

Err ReadInteractionOption(od::value& v, InteractionOption* o) {
  bool has_name = false;
  RETURN_IF_ERR(ForFields(v, [&](std::string_view k, od::value& f) -> Err {
    if (k == "name") {
      has_name = true;
      return At(k, Str(f, &o->name));
    }
    if (k == "type") return At(k, Int(f, &o->type));
    if (k == "value") return At(k, ScalarText(f, &o->value));
    return nullptr;
  }));
  return has_name ? nullptr : Missing("name");
}

Err ReadInteraction(od::value& v, Interaction* i) {
  bool has_id = false, has_token = false, has_type = false;
  RETURN_IF_ERR(ForFields(v, [&](std::string_view k, od::value& f) -> Err {
    if (k == "id") {
      has_id = true;
      return At(k, Id(f, &i->id));
    }
    if (k == "application_id") return At(k, OptId(f, &i->application_id));
    if (k == "token") {
      has_token = true;
      return At(k, Str(f, &i->token));
    }
    if (k == "type") {
      has_type = true;
      return At(k, Int(f, &i->type));
    }
    if (k == "guild_id") return At(k, OptId(f, &i->guild_id));
    if (k == "channel_id") return At(k, OptId(f, &i->channel_id));
    // Neither "member" nor "user" is required: Discord sends the first for use in a guild and the
    // second in direct messages.
    if (k == "member") return At(k, Optional(f, &i->member, ReadMember));
    if (k == "user") return At(k, Optional(f, &i->user, ReadUser));
    if (k == "data") {
      bool null = false;
      RETURN_IF_ERR(At(k, IsNull(f, &null)));
      // ForFields would refuse a null, so it is caught first and treated like an absent "data".
      if (null) return nullptr;
      // The nested fields go straight into the interaction; there is no struct for "data". Errors
      // still show the nesting: an option without a name gives "data.options[0].name: missing".
      return At(k, ForFields(f, [&](std::string_view dk, od::value& df) -> Err {
                  if (dk == "custom_id") return At(dk, OptStr(df, &i->custom_id));
                  if (dk == "component_type") return At(dk, OptInt(df, &i->component_type));
                  if (dk == "name") return At(dk, OptStr(df, &i->command_name));
                  if (dk == "options") return At(dk, OptList(df, &i->options, ReadInteractionOption));
                  return nullptr;
                }));
    }
    return nullptr;
  }));
  if (!has_id) return Missing("id");
  if (!has_token) return Missing("token");
  if (!has_type) return Missing("type");
  // Waits for the end of the pass, as "guild_id" may come after "member".
  if (i->member) i->member->guild_id = i->guild_id;
  return nullptr;
}

// The guild fields shared by GUILD_CREATE, GUILD_UPDATE and Get Guild; the
// GUILD_CREATE extras go to `create` when given.
Err ReadGuild(od::value& v, Guild* g, GuildCreate* create) {
  // `unavailable` is kept locally because the check for the name needs it whether or not `create`
  // is given.
  bool has_id = false, has_name = false, unavailable = false;
  RETURN_IF_ERR(ForFields(v, [&](std::string_view k, od::value& f) -> Err {
    if (k == "id") {
      has_id = true;
      return At(k, Id(f, &g->id));
    }
    if (k == "name") {
      has_name = true;
      return At(k, Str(f, &g->name));
    }
    if (k == "owner_id") return At(k, OptId(f, &g->owner_id));
    if (k == "member_count") return At(k, OptInt(f, &g->member_count));
    if (k == "approximate_member_count") return At(k, OptInt(f, &g->approximate_member_count));
    if (k == "unavailable") return At(k, OptBool(f, &unavailable));
    // Everything below needs `create`. Without it, lists such as a REST answer's roles are left to
    // simdjson to skip and are not checked.
    if (create == nullptr) return nullptr;
    if (k == "roles") return At(k, List(f, &create->roles, ReadRole));
    if (k == "channels") return At(k, List(f, &create->channels, ReadChannel));
    if (k == "members") return At(k, List(f, &create->members, ReadMember));
    if (k == "voice_states") return At(k, List(f, &create->voice_states, ReadVoiceState));
    return nullptr;
  }));
  if (!has_id) return Missing("id");
  // An unavailable guild in an outage is sent as {id, unavailable} only.
  if (!has_name && !unavailable) return Missing("name");
  if (create != nullptr) {
    create->unavailable = unavailable;
    // The lists inside GUILD_CREATE need not repeat the guild's ID, so it is stamped on each
    // entry. This has to follow the pass, because "id" may come after the lists.
    for (Channel& c : create->channels) c.guild_id = g->id;
    for (Member& m : create->members) m.guild_id = g->id;
    for (VoiceState& s : create->voice_states) {
      s.guild_id = g->id;
      // ReadVoiceState has already copied the state's own guild ID, possibly empty, into this
      // member, so it is set again here.
      if (s.member) s.member->guild_id = g->id;
    }
  }
  return nullptr;
}

Err ReadReady(od::value& v, Ready* r) {
  bool has_user = false, has_session = false;
  RETURN_IF_ERR(ForFields(v, [&](std::string_view k, od::value& f) -> Err {
    if (k == "user") {
      has_user = true;
      return At(k, ReadUser(f, &r->user));
    }
    if (k == "session_id") {
      has_session = true;
      return At(k, Str(f, &r->session_id));
    }
    if (k == "resume_gateway_url") return At(k, OptStr(f, &r->resume_gateway_url));
    if (k == "application") {
      bool null = false;
      RETURN_IF_ERR(At(k, IsNull(f, &null)));
      if (null) return nullptr;
      return At(k, ForFields(f, [&](std::string_view ak, od::value& af) -> Err {
                  return ak == "id" ? At(ak, Id(af, &r->application_id)) : nullptr;
                }));
    }
    if (k == "guilds") {
      // The list is filled by hand rather than by List(), so a repeated key has to be cleared here
      // as well.
      r->guild_ids.clear();
      return At(k, ForElements(f, [&](od::value& g) -> Err {
                  bool has_id = false;
                  RETURN_IF_ERR(ForFields(g, [&](std::string_view gk, od::value& gf) -> Err {
                    if (gk != "id") return nullptr;
                    has_id = true;
                    // An ID is added only when the entry has one, so no empty placeholder precedes
                    // the error below.
                    r->guild_ids.emplace_back();
                    return At(gk, Id(gf, &r->guild_ids.back()));
                  }));
                  // ForElements adds the index, so a second entry without an ID is reported as
                  // "guilds[1].id: missing".
                  return has_id ? nullptr : Missing("id");
                }));
    }
    return nullptr;
  }));
  if (!has_user) return Missing("user");
  if (!has_session) return Missing("session_id");
  return nullptr;
}

// The object {"guild_id": ..., <key>: ...} of member removal and role events.
template <typename Read>
Err ReadGuildAnd(od::value& v, GuildId* guild_id, std::string_view key, Read read) {
  bool has_guild = false, has_key = false;
  RETURN_IF_ERR(ForFields(v, [&](std::string_view k, od::value& f) -> Err {
    if (k == "guild_id") {
      has_guild = true;
      return At(k, Id(f, guild_id));
    }
    if (k == key) {
      has_key = true;
      return At(k, read(f));
    }
    return nullptr;
  }));
  if (!has_guild) return Missing("guild_id");
  if (!has_key) return Missing(key);
  return nullptr;
}

// ---- Dispatch payloads ---------------------------------------------------------

Err ReadMemberWithGuild(od::value& v, Member* m) {
  RETURN_IF_ERR(ReadMember(v, m));
  // A null guild_id was read as the empty ID and is therefore reported as missing too.
  if (m->guild_id.empty()) return Missing("guild_id");
  return nullptr;
}

// ---- One decoder per row of Events (json.h) -------------------------------------

Err ReadEvent(od::value& v, MessageCreate* e) { return ReadMessage(v, &e->message); }

// DecodeRow picks among the ReadEvent overloads by the type of the event pointer. A row whose type
// has no overload here does not compile.
Err ReadEvent(od::value& v, Ready* e) { return ReadReady(v, e); }

// The event is passed twice: its guild takes the common fields, and the event itself takes the
// lists and the unavailable flag.
Err ReadEvent(od::value& v, GuildCreate* e) { return ReadGuild(v, &e->guild, e); }

// With no `create`, only the guild's own fields are read, even if the payload carries role lists
// and more.
Err ReadEvent(od::value& v, GuildUpdate* e) { return ReadGuild(v, &e->guild, nullptr); }

Err ReadEvent(od::value& v, GuildDelete* e) {
  bool has_id = false;
  RETURN_IF_ERR(ForFields(v, [&](std::string_view k, od::value& f) -> Err {
    if (k == "id") {
      has_id = true;
      return At(k, Id(f, &e->id));
    }
    // When absent, the flag keeps the event's initial value. Discord sends it as true for an
    // outage and leaves it out when the bot is no longer in the guild.
    if (k == "unavailable") return At(k, OptBool(f, &e->unavailable));
    return nullptr;
  }));
  return has_id ? nullptr : Missing("id");
}

Err ReadEvent(od::value& v, GuildMembersChunk* e) {
  bool has_guild = false, has_members = false;
  RETURN_IF_ERR(ForFields(v, [&](std::string_view k, od::value& f) -> Err {
    if (k == "guild_id") {
      has_guild = true;
      return At(k, Id(f, &e->guild_id));
    }
    if (k == "members") {
      has_members = true;
      return At(k, List(f, &e->members, ReadMember));
    }
    if (k == "chunk_index") return At(k, OptInt(f, &e->chunk_index));
    if (k == "chunk_count") return At(k, OptInt(f, &e->chunk_count));
    return nullptr;
  }));
  if (!has_guild) return Missing("guild_id");
  if (!has_members) return Missing("members");
  // The guild ID comes once for the whole chunk, possibly after "members", so it is copied to each
  // member at the end.
  for (Member& m : e->members) m.guild_id = e->guild_id;
  return nullptr;
}

Err ReadEvent(od::value& v, GuildMemberAdd* e) { return ReadMemberWithGuild(v, &e->member); }

Err ReadEvent(od::value& v, GuildMemberUpdate* e) { return ReadMemberWithGuild(v, &e->member); }

Err ReadEvent(od::value& v, GuildMemberRemove* e) {
  return ReadGuildAnd(v, &e->guild_id, "user", [&](od::value& f) { return ReadUser(f, &e->user); });
}

// Shared by role creation and role update, whose payloads have the same shape. Role deletion
// carries just an ID under "role_id" and is read separately.
Err ReadGuildRole(od::value& v, GuildId* guild_id, Role* role) {
  return ReadGuildAnd(v, guild_id, "role", [&](od::value& f) { return ReadRole(f, role); });
}

Err ReadEvent(od::value& v, GuildRoleCreate* e) { return ReadGuildRole(v, &e->guild_id, &e->role); }

Err ReadEvent(od::value& v, GuildRoleUpdate* e) { return ReadGuildRole(v, &e->guild_id, &e->role); }

Err ReadEvent(od::value& v, GuildRoleDelete* e) {
  return ReadGuildAnd(v, &e->guild_id, "role_id", [&](od::value& f) { return Id(f, &e->role_id); });
}

// The guild ID is not demanded for channel events; a channel sent without one decodes with an
// empty ID.
Err ReadEvent(od::value& v, ChannelCreate* e) { return ReadChannel(v, &e->channel); }

Err ReadEvent(od::value& v, ChannelUpdate* e) { return ReadChannel(v, &e->channel); }

Err ReadEvent(od::value& v, ChannelDelete* e) { return ReadChannel(v, &e->channel); }

Err ReadEvent(od::value& v, MessageUpdate* e) {
  // The author may be left out of an edit, and `has_content` tells whether the text is part of it.
  return ReadMessageFields(v, &e->message, &e->has_content, /*partial=*/true);
}

Err ReadEvent(od::value& v, MessageDelete* e) {
  bool has_id = false, has_channel = false;
  RETURN_IF_ERR(ForFields(v, [&](std::string_view k, od::value& f) -> Err {
    if (k == "id") {
      has_id = true;
      return At(k, Id(f, &e->id));
    }
    if (k == "channel_id") {
      has_channel = true;
      return At(k, Id(f, &e->channel_id));
    }
    if (k == "guild_id") return At(k, OptId(f, &e->guild_id));
    return nullptr;
  }));
  if (!has_id) return Missing("id");
  if (!has_channel) return Missing("channel_id");
  return nullptr;
}

Err ReadEvent(od::value& v, MessageDeleteBulk* e) {
  bool has_ids = false, has_channel = false;
  RETURN_IF_ERR(ForFields(v, [&](std::string_view k, od::value& f) -> Err {
    if (k == "ids") {
      has_ids = true;
      // The key must be present, but an empty array is accepted and gives an empty list.
      return At(k, IdList(f, &e->ids));
    }
    if (k == "channel_id") {
      has_channel = true;
      return At(k, Id(f, &e->channel_id));
    }
    if (k == "guild_id") return At(k, OptId(f, &e->guild_id));
    return nullptr;
  }));
  if (!has_ids) return Missing("ids");
  if (!has_channel) return Missing("channel_id");
  return nullptr;
}

Err ReadEvent(od::value& v, InteractionCreate* e) { return ReadInteraction(v, &e->interaction); }

Err ReadEvent(od::value& v, VoiceStateUpdate* e) {
  RETURN_IF_ERR(ReadVoiceState(v, &e->state));
  // Tested here and not in ReadVoiceState, because the states inside GUILD_CREATE go through that
  // reader without a guild ID of their own.
  if (e->state.guild_id.empty()) return Missing("guild_id");
  return nullptr;
}

Err ReadEvent(od::value& v, UserUpdate* e) { return ReadUser(v, &e->user); }

// Decodes a whole payload into the event E of one row.
template <typename E>
util::Result<Event> DecodeRow(std::string_view d) {
  E event;
  util::Status s = ParseRoot(d, "expected an object", [&](od::value& root) { return ReadEvent(root, &event); });
  if (!s.ok()) return s;
  // The alternative is named by type, so the event lands in the one for `E` without overload
  // resolution choosing it.
  return Event(std::in_place_type<E>, std::move(event));
}

// The decoders in the order of Events::kNames.
template <typename... Rows>
constexpr auto EventDecoders(EventTable<Rows...>*) {
  using Decoder = util::Result<Event> (*)(std::string_view);
  return std::array<Decoder, sizeof...(Rows)>{&DecodeRow<typename Rows::Type>...};
}
// Built at compile time. DecodeEvent uses one index for this array and for Events::kNames, so both
// must keep the same order.
constexpr auto kEventDecoders = EventDecoders(static_cast<Events*>(nullptr));

}  // namespace

bool IsSnowflake(std::string_view text) { return AnyId::Parse(text).has_value(); }

// Checks the whole text at once; an empty text is valid.
bool ValidUtf8(std::string_view text) { return simdjson::validate_utf8(text.data(), text.size()); }

util::Result<Frame> DecodeFrame(std::string_view text) {
  Frame frame;
  bool has_op = false;
  std::string_view d;
  size_t offset = 0;  // of `d` in the padded copy, the same as in `text`
  util::Status s = ParseRoot(text, "expected an object", [&](od::value& root) -> Err {
    Err err = ForFields(root, [&](std::string_view k, od::value& f) -> Err {
      if (k == "op") {
        // Noted separately because 0 is a real opcode, so the field's value cannot show that "op"
        // was absent.
        has_op = true;
        return At(k, Int(f, &frame.op));
      }
      if (k == "s") {
        bool null = false;
        RETURN_IF_ERR(At(k, IsNull(f, &null)));
        if (null) {
          // Null means the frame has no sequence number, which is kept apart from the number 0.
          frame.s.reset();
          return nullptr;
        }
        int64_t seq = 0;
        RETURN_IF_ERR(At(k, Int64(f, &seq)));
        frame.s = seq;
        return nullptr;
      }
      if (k == "t") return At(k, OptStr(f, &frame.t));
      // The payload is only delimited, not decoded: which decoder fits depends on "op" and "t",
      // and those may come after "d".
      if (k == "d") return At(k, Raw(f, &d));
      return nullptr;
    });
    // Measured while still inside the callback, as ParseRoot may free the buffer right after it.
    // Later code uses only the length of `d`, never its pointer. In `{"op":10,"d":{"a":1}}` the
    // payload starts at offset 13 and is 7 bytes long.
    if (!d.empty()) offset = static_cast<size_t>(d.data() - Local().buffer.get());
    return err;
  });
  if (!s.ok()) return s;
  if (!has_op) return ToStatus(Missing("op"));
  // Op 0 is a dispatch, which cannot be routed without its event name. A null "t" was read as
  // empty and counts as missing; for other ops it is normal.
  if (frame.op == 0 && frame.t.empty()) return ToStatus(Missing("t"));
  // `d` points into the padded copy; hand out the same bytes of `text`.
  if (d.empty()) {
    // An absent payload is handed on as JSON null, so `frame.d` holds a JSON value in every
    // successful result.
    frame.d = "null";
  } else {
    // Testing `offset` first keeps the subtraction from wrapping around. In a 21-byte frame with
    // offset 13, 8 bytes remain, enough for a payload of 7.
    if (offset > text.size() || d.size() > text.size() - offset) {
      return util::Status::Internal("d: position outside the frame");
    }
    frame.d = text.substr(offset, d.size());
  }
  return frame;
}

util::Result<Hello> DecodeHello(std::string_view d) {
  Hello hello;
  bool has_interval = false;
  util::Status s = ParseRoot(d, "expected an object", [&](od::value& root) -> Err {
    return ForFields(root, [&](std::string_view k, od::value& f) -> Err {
      if (k != "heartbeat_interval") return nullptr;
      has_interval = true;
      return At(k, Int64(f, &hello.heartbeat_interval_ms));
    });
  });
  if (!s.ok()) return s;
  if (!has_interval) return ToStatus(Missing("heartbeat_interval"));
  // The interval is a period in milliseconds, so zero or less cannot be used as one. The error
  // carries the key, like those from the readers.
  if (hello.heartbeat_interval_ms <= 0) {
    return ToStatus(At("heartbeat_interval", Fail("must be positive")));
  }
  return hello;
}

util::Result<Ready> DecodeReady(std::string_view d) {
  Ready ready;
  util::Status s = ParseRoot(d, "expected an object",
                             [&](od::value& root) { return ReadReady(root, &ready); });
  if (!s.ok()) return s;
  return ready;
}

util::Result<bool> DecodeInvalidSession(std::string_view d) {
  // ParseRoot accepts only an object or array, and this payload is a bare true or false, so the
  // document is started and read directly.
  ThreadParser& tp = Local();
  od::document doc;
  bool resumable = false;
  error_code e = Start(tp, d, &doc);
  // Read only if Start() succeeded; either error ends in the same check below. A null gives
  // "expected a boolean".
  if (!e) e = doc.get_bool().get(resumable);
  if (e) return ToStatus(Simd(e, "expected a boolean"));
  return resumable;
}

util::Result<GatewayBot> DecodeGatewayBot(std::string_view body) {
  GatewayBot gb;
  // The URL is the one required field. The shard count and the session limits keep their initial
  // values when absent.
  bool has_url = false;
  util::Status s = ParseRoot(body, "expected an object", [&](od::value& root) -> Err {
    return ForFields(root, [&](std::string_view k, od::value& f) -> Err {
      if (k == "url") {
        has_url = true;
        return At(k, Str(f, &gb.url));
      }
      if (k == "shards") return At(k, Int(f, &gb.shards));
      if (k != "session_start_limit") return nullptr;
      // A null limit object is refused, as ForFields takes only objects. Errors read like
      // "session_start_limit.remaining: expected an integer".
      return At(k, ForFields(f, [&](std::string_view lk, od::value& lf) -> Err {
                  if (lk == "remaining") return At(lk, Int(lf, &gb.remaining));
                  if (lk == "reset_after") return At(lk, Int64(lf, &gb.reset_after_ms));
                  if (lk == "max_concurrency") return At(lk, Int(lf, &gb.max_concurrency));
                  return nullptr;
                }));
    });
  });
  if (!s.ok()) return s;
  if (!has_url) return ToStatus(Missing("url"));
  return gb;
}

util::Result<Message> DecodeMessage(std::string_view body) {
  Message m;
  util::Status s =
      ParseRoot(body, "expected an object", [&](od::value& root) { return ReadMessage(root, &m); });
  if (!s.ok()) return s;
  return m;
}

util::Result<std::vector<Message>> DecodeMessages(std::string_view body) {
  std::vector<Message> list;
  util::Status s = ParseRoot(body, "expected an array",
                             [&](od::value& root) { return List(root, &list, ReadMessage); });
  if (!s.ok()) return s;
  return list;
}

util::Result<Guild> DecodeGuild(std::string_view body) {
  Guild g;
  util::Status s = ParseRoot(body, "expected an object",
                             [&](od::value& root) { return ReadGuild(root, &g, nullptr); });
  if (!s.ok()) return s;
  return g;
}

util::Result<std::vector<Role>> DecodeRoles(std::string_view body) {
  std::vector<Role> list;
  util::Status s = ParseRoot(body, "expected an array",
                             [&](od::value& root) { return List(root, &list, ReadRole); });
  if (!s.ok()) return s;
  return list;
}

namespace {

// Keeps null apart from 0, unlike OptInt: for an option's limits, 0 is a real bound and null means
// there is none.
Err OptInt64(od::value& v, std::optional<int64_t>* out) {
  bool null = false;
  RETURN_IF_ERR(IsNull(v, &null));
  if (null) {
    out->reset();
    return nullptr;
  }
  int64_t x = 0;
  RETURN_IF_ERR(Int64(v, &x));
  *out = x;
  return nullptr;
}

Err OptIntValue(od::value& v, std::optional<int>* out) {
  std::optional<int64_t> x;
  RETURN_IF_ERR(OptInt64(v, &x));
  // Reads 64 bits first and then narrows, so a value outside int is reported and not cut off.
  if (x && (*x < std::numeric_limits<int>::min() || *x > std::numeric_limits<int>::max())) {
    return Fail("number out of range");
  }
  if (x) *out = static_cast<int>(*x); else out->reset();
  return nullptr;
}

// True when `v` (consumed) is null, false, an empty array or an empty object.
Err IsEmptyValue(od::value& v, bool* empty) {
  od::json_type type;
  // The type has to be taken before Raw() consumes the value.
  if (error_code e = v.type().get(type)) return Simd(e, "malformed value");
  std::string_view raw;
  RETURN_IF_ERR(Raw(v, &raw));
  *empty = type == od::json_type::null || raw == "false" || raw == "[]" || raw == "{}";
  if (type == od::json_type::array || type == od::json_type::object) {
    // Raw() has trimmed the end, so the first and last characters are the brackets. For "[ ]" the
    // inner text is a single space, nothing else is found, and the value counts as empty.
    std::string_view inner = raw.substr(1, raw.size() - 2);
    *empty = inner.find_first_not_of(" \t\r\n") == std::string_view::npos;
  }
  return nullptr;
}

Err ReadCommandOption(od::value& v, ApplicationCommandOption* o) {
  bool has_name = false, has_type = false;
  RETURN_IF_ERR(ForFields(v, [&](std::string_view k, od::value& f) -> Err {
    if (k == "type") {
      has_type = true;
      return At(k, Int(f, &o->type));
    }
    if (k == "name") {
      has_name = true;
      return At(k, Str(f, &o->name));
    }
    if (k == "description") return At(k, OptStr(f, &o->description));
    if (k == "required") return At(k, OptBool(f, &o->required));
    if (k == "min_value") return At(k, OptInt64(f, &o->min_value));
    if (k == "max_value") return At(k, OptInt64(f, &o->max_value));
    if (k == "min_length") return At(k, OptIntValue(f, &o->min_length));
    if (k == "max_length") return At(k, OptIntValue(f, &o->max_length));
    // These keys are not stored; the flag just records that the option has something this struct
    // cannot express. Empty forms such as `"choices":[]` or `"autocomplete":false` mean the same
    // as leaving the key out and do not set it.
    if (k == "choices" || k == "autocomplete" || k == "channel_types" || k == "options") {
      bool empty = true;
      RETURN_IF_ERR(At(k, IsEmptyValue(f, &empty)));
      if (!empty) o->other_fields = true;
    }
    return nullptr;
  }));
  if (!has_type) return Missing("type");
  if (!has_name) return Missing("name");
  return nullptr;
}

Err ReadCommand(od::value& v, ApplicationCommand* c) {
  bool has_name = false;
  RETURN_IF_ERR(ForFields(v, [&](std::string_view k, od::value& f) -> Err {
    if (k == "name") {
      has_name = true;
      return At(k, Str(f, &c->name));
    }
    if (k == "description") return At(k, OptStr(f, &c->description));
    if (k == "type") return At(k, OptInt(f, &c->type));
    if (k == "default_member_permissions") {
      bool null = false;
      RETURN_IF_ERR(At(k, IsNull(f, &null)));
      // Null and an absent key both leave the optional empty. The string "0" is stored, so it
      // stays distinct from having no setting.
      if (null) return nullptr;
      c->default_member_permissions.emplace();
      return At(k, Str(f, &*c->default_member_permissions));
    }
    if (k == "options") return At(k, OptList(f, &c->options, ReadCommandOption));
    return nullptr;
  }));
  return has_name ? nullptr : Missing("name");
}

}  // namespace

util::Result<std::vector<ApplicationCommand>> DecodeApplicationCommands(std::string_view body) {
  std::vector<ApplicationCommand> list;
  util::Status s = ParseRoot(body, "expected an array",
                             [&](od::value& root) { return List(root, &list, ReadCommand); });
  if (!s.ok()) return s;
  return list;
}

util::Result<Member> DecodeMember(std::string_view body) {
  Member m;
  util::Status s =
      ParseRoot(body, "expected an object", [&](od::value& root) { return ReadMember(root, &m); });
  if (!s.ok()) return s;
  return m;
}

util::Result<User> DecodeUser(std::string_view body) {
  User u;
  util::Status s =
      ParseRoot(body, "expected an object", [&](od::value& root) { return ReadUser(root, &u); });
  if (!s.ok()) return s;
  return u;
}

util::Result<std::vector<Channel>> DecodeChannels(std::string_view body) {
  std::vector<Channel> list;
  util::Status s = ParseRoot(body, "expected an array",
                             [&](od::value& root) { return List(root, &list, ReadChannel); });
  if (!s.ok()) return s;
  return list;
}

util::Result<Channel> DecodeChannel(std::string_view body) {
  Channel c;
  util::Status s =
      ParseRoot(body, "expected an object", [&](od::value& root) { return ReadChannel(root, &c); });
  if (!s.ok()) return s;
  return c;
}

// Meant for bodies that may be no API error at all, such as an HTML page from a proxy. Any
// decoding failure therefore gives nullopt instead of a status.
std::optional<ApiError> DecodeApiError(std::string_view body) {
  ApiError err;
  bool has_code = false, has_message = false;
  util::Status s = ParseRoot(body, "expected an object", [&](od::value& root) -> Err {
    return ForFields(root, [&](std::string_view k, od::value& f) -> Err {
      if (k == "code") {
        has_code = true;
        return At(k, OptInt(f, &err.code));
      }
      if (k == "message") {
        has_message = true;
        return At(k, OptStr(f, &err.message));
      }
      return nullptr;
    });
  });
  // Either key is enough. An object with neither is some other JSON and is not taken for an error.
  if (!s.ok() || (!has_code && !has_message)) return std::nullopt;
  return err;
}

std::optional<RateLimited> DecodeRateLimited(std::string_view body) {
  RateLimited rl;
  bool has_retry = false;
  util::Status s = ParseRoot(body, "expected an object", [&](od::value& root) -> Err {
    return ForFields(root, [&](std::string_view k, od::value& f) -> Err {
      if (k == "retry_after") {
        has_retry = true;
        // The wait is in seconds and may have a fraction, so it is read as a double.
        return At(k, Double(f, &rl.retry_after_s));
      }
      if (k == "global") return At(k, OptBool(f, &rl.global));
      return nullptr;
    });
  });
  // A negative or non-finite wait is as good as none.
  if (!s.ok() || !has_retry || !(rl.retry_after_s >= 0) ||
      rl.retry_after_s > std::numeric_limits<double>::max()) {
    // The test is written as !(x >= 0) so that NaN, which fails every comparison, ends here too. A
    // wait of exactly 0 is accepted.
    return std::nullopt;
  }
  return rl;
}

util::Result<Event> DecodeEvent(std::string_view t, std::string_view d) {
  // A linear search with an exact, case-sensitive match; the index found also selects the decoder.
  for (size_t i = 0; i < Events::kNames.size(); ++i) {
    if (Events::kNames[i] == t) return kEventDecoders[i](d);
  }
  // An unknown event name is a success with a default-constructed Event, so new kinds of events do
  // not look like errors. Its payload is not parsed, not even for syntax.
  return Event();
}

}  // namespace discord::json
