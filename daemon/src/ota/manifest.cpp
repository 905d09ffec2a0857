/*
 * Turns a manifest body into typed records in two passes. read_document runs a SAX parse that
 * feeds ShallowBuilder, which grows a small tree of Node values. The parse functions then use
 * collect to line up the known fields of a record by name or position, and the readers check kinds
 * and copy the text out. The field pointers borrow from the tree, so the tree must outlive them.
 * The first failure is returned at once, so a caller gets a whole manifest or an error.
 */
#include "daemon/src/ota/manifest.h"

#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <utility>

namespace tessard::ota {

namespace {

// A shallow view of the document. The records lie at most three levels deep, so containers
// below that keep only their kind: a deeply nested unknown value costs no memory or recursion.
constexpr int kKeptDepth = 3;

struct Member;

// One JSON value. Only the part that matches kind is filled, and a number keeps no value, since no
// field of either manifest is numeric. A container below the kept depth looks the same as an empty
// one.
struct Node {
    enum class Kind { null, boolean, number, string, array, object } kind = Kind::null;
    bool boolean = false;
    std::string text;
    std::vector<Member> members; // object, in order, duplicates kept
    std::vector<Node> items;     // array
};

struct Member {
    std::string key;
    Node value;
};

const char* kind_name(Node::Kind k) {
    switch (k) {
    case Node::Kind::null: return "null";
    case Node::Kind::boolean: return "a boolean";
    case Node::Kind::number: return "a number";
    case Node::Kind::string: return "a string";
    case Node::Kind::array: return "an array";
    case Node::Kind::object: return "an object";
    }
    return "a value";
}

// Receives the parser's events in document order and attaches each value to the innermost open
// container. Returning false stops the parse; only parse_error does so, and wrong kinds are left
// for the readers to refuse.
class ShallowBuilder : public nlohmann::json_sax<nlohmann::json> {
public:
    Node root;
    std::string error;

    bool null() override { return add(Node{}); }
    bool boolean(bool v) override {
        Node n;
        n.kind = Node::Kind::boolean;
        n.boolean = v;
        return add(std::move(n));
    }
    bool number_integer(number_integer_t) override { return add_kind(Node::Kind::number); }
    bool number_unsigned(number_unsigned_t) override { return add_kind(Node::Kind::number); }
    bool number_float(number_float_t, const string_t&) override { return add_kind(Node::Kind::number); }
    bool string(string_t& v) override {
        if (skipping()) return true;
        Node n;
        n.kind = Node::Kind::string;
        n.text = std::move(v);
        return add(std::move(n));
    }
    bool binary(binary_t&) override { return add_kind(Node::Kind::string); }
    bool start_object(std::size_t) override { return open(Node::Kind::object); }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override { return open(Node::Kind::array); }
    bool end_array() override { return close(); }
    bool key(string_t& k) override {
        // Held until the value that follows, when place moves it into the new member. Keys inside
        // a skipped container have no member to go to.
        if (!skipping()) pending_key_ = std::move(k);
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
        error = ex.what();
        return false;
    }

private:
    // These pointers aim into the parents' vectors. They stay valid because only the innermost
    // open container grows, and a child is popped before its parent takes another element that
    // could move it.
    std::vector<Node*> open_;  // containers whose children are kept
    int skipped_ = 0;          // open containers beyond the kept depth
    bool have_root_ = false;
    std::string pending_key_;

    bool skipping() const { return skipped_ > 0; }
    int depth() const { return static_cast<int>(open_.size()); }

    bool add_kind(Node::Kind k) {
        if (skipping()) return true;
        Node n;
        n.kind = k;
        return add(std::move(n));
    }

    Node* place(Node n) {
        if (open_.empty()) {
            root = std::move(n);
            have_root_ = true;
            return &root;
        }
        Node* parent = open_.back();
        if (parent->kind == Node::Kind::object) {
            parent->members.push_back(Member{std::move(pending_key_), std::move(n)});
            return &parent->members.back().value;
        }
        parent->items.push_back(std::move(n));
        return &parent->items.back();
    }

    bool add(Node n) {
        if (!skipping()) place(std::move(n));
        return true;
    }

    // A container is placed even when its content is not kept, so its kind can still be checked.
    // In an update manifest the document, the artifacts map and one artifact open at depths 0, 1
    // and 2 and are pushed; an object inside that artifact meets depth 3 and only raises skipped_.
    bool open(Node::Kind k) {
        if (skipping()) {
            ++skipped_;
            return true;
        }
        Node n;
        n.kind = k;
        Node* placed = place(std::move(n));
        if (depth() < kKeptDepth) open_.push_back(placed);
        else ++skipped_;
        return true;
    }

    bool close() {
        if (skipping()) --skipped_;
        else open_.pop_back();
        return true;
    }
};

Result<Node> read_document(std::string_view body) {
    // The JSON library would silently skip a byte-order mark, so it has to be caught before the
    // parse.
    if (body.size() >= 3 && static_cast<unsigned char>(body[0]) == 0xEF &&
        static_cast<unsigned char>(body[1]) == 0xBB && static_cast<unsigned char>(body[2]) == 0xBF)
        return Error("byte-order mark before the document");
    ShallowBuilder builder;
    bool ok = false;
    try {
        ok = nlohmann::json::sax_parse(body.begin(), body.end(), &builder, nlohmann::json::input_format_t::json,
                                       /*strict=*/true);
    } catch (const std::exception& e) {
        return Error(e.what());
    }
    if (!ok) return Error(builder.error.empty() ? "malformed JSON" : builder.error);
    return std::move(builder.root);
}

// Collects the known fields of one record from an object or an array in field order.
struct Fields {
    std::vector<std::string_view> names;
    std::vector<const Node*> values;
};

// Fills values in parallel with names. A null pointer afterwards means the field was absent, while
// a JSON null is a Node of its own and fails the later kind check. Only known names are tested for
// repeats.
Status collect(const Node& n, std::string_view what, Fields& f) {
    f.values.assign(f.names.size(), nullptr);
    if (n.kind == Node::Kind::object) {
        for (const auto& [k, v] : n.members) {
            for (size_t i = 0; i < f.names.size(); ++i) {
                if (k != f.names[i]) continue;
                if (f.values[i]) return Error("duplicate field `" + k + "` in " + std::string(what));
                f.values[i] = &v;
            }
        }
        return {};
    }
    if (n.kind == Node::Kind::array) {
        // Too many values fail here, too few do not: the rest stay null and the reader decides. An
        // artifact given as two values passes here and then fails for its missing signature.
        if (n.items.size() > f.names.size())
            return Error("invalid length " + std::to_string(n.items.size()) + " for " + std::string(what) +
                         ", expected at most " + std::to_string(f.names.size()) + " values");
        for (size_t i = 0; i < n.items.size(); ++i) f.values[i] = &n.items[i];
        return {};
    }
    return Error("invalid type: " + std::string(kind_name(n.kind)) + ", expected " + std::string(what) +
                 " as an object or array");
}

Error type_error(const Node& n, std::string_view expected, std::string_view field, std::string_view what) {
    return Error("invalid type: " + std::string(kind_name(n.kind)) + ", expected " + std::string(expected) +
                 " for `" + std::string(field) + "` in " + std::string(what));
}

Result<std::string> required_string(const Fields& f, size_t i, std::string_view what) {
    const Node* n = f.values[i];
    if (!n) return Error("missing field `" + std::string(f.names[i]) + "` in " + std::string(what));
    if (n->kind != Node::Kind::string) return type_error(*n, "a string", f.names[i], what);
    return n->text;
}

// Both macros return the error from the enclosing function, so its result type must be
// constructible from an Error. The do-while makes each a single statement, which lets TRY_STATUS
// stand as the body of an unbraced if.
#define TRY_ASSIGN(lhs, expr)                      \
    do {                                           \
        auto _r = (expr);                          \
        if (!_r) return std::move(_r).error();     \
        lhs = std::move(*_r);                      \
    } while (0)

#define TRY_STATUS(expr)                           \
    do {                                           \
        auto _s = (expr);                          \
        if (!_s) return std::move(_s).error();     \
    } while (0)

Result<Artifact> read_artifact(const Node& n, const std::string& what) {
    // The order of names is also the order of the array form, and the indexes given to
    // required_string follow it, so they must change together.
    Fields f{{"url", "sha256", "signature"}, {}};
    TRY_STATUS(collect(n, what, f));
    Artifact a;
    TRY_ASSIGN(a.url, required_string(f, 0, what));
    TRY_ASSIGN(a.sha256, required_string(f, 1, what));
    TRY_ASSIGN(a.signature, required_string(f, 2, what));
    return a;
}

Result<FirmwareRelease> read_release(const Node& n, const std::string& what) {
    Fields f{{"version", "url", "sha256", "signature", "encrypted"}, {}};
    TRY_STATUS(collect(n, what, f));
    FirmwareRelease r;
    TRY_ASSIGN(r.version, required_string(f, 0, what));
    TRY_ASSIGN(r.url, required_string(f, 1, what));
    TRY_ASSIGN(r.sha256, required_string(f, 2, what));
    TRY_ASSIGN(r.signature, required_string(f, 3, what));
    // Absence leaves the default of false, so an array of four strings is a valid release.
    if (const Node* e = f.values[4]) {
        if (e->kind != Node::Kind::boolean) return type_error(*e, "a boolean", "encrypted", what);
        r.encrypted = e->boolean;
    }
    return r;
}

// A map of free keys; a repeated key replaces the earlier value.
template <class T, class Reader>
Status read_map(const Node& n, std::string_view field, std::string_view what, Reader reader,
                std::map<std::string, T>& out) {
    if (n.kind != Node::Kind::object) return type_error(n, "a map", field, what);
    for (const auto& [k, v] : n.members) {
        // One bad record fails the whole map, even one for another platform or one that a later
        // repeat would replace. The joined name, such as artifacts.linux-x86_64, tells the error
        // text which record it was.
        auto r = reader(v, std::string(field) + "." + k);
        if (!r) return std::move(r).error();
        out[k] = std::move(*r);
    }
    return {};
}

} // namespace

// The result points into the map, so it is valid only while this manifest lives and the entry
// stays. The key is copied because find on a map with the default ordering does not take a view.
const Artifact* Manifest::artifact_for(std::string_view platform_key) const {
    auto it = artifacts.find(std::string(platform_key));
    return it == artifacts.end() ? nullptr : &it->second;
}

const Artifact* Manifest::platform_artifact() const { return artifact_for(kPlatformKey); }

const FirmwareRelease* FirmwareManifest::release_for(std::string_view model_id) const {
    auto it = firmware.find(std::string(model_id));
    return it == firmware.end() ? nullptr : &it->second;
}

Result<Manifest> parse_manifest(std::string_view body) {
    auto doc = read_document(body);
    if (!doc) return std::move(doc).error();
    const std::string what = "update manifest";
    Fields f{{"version", "changelog", "artifacts"}, {}};
    TRY_STATUS(collect(*doc, what, f));
    Manifest m;
    TRY_ASSIGN(m.version, required_string(f, 0, what));
    if (const Node* c = f.values[1]) {
        if (c->kind != Node::Kind::array) return type_error(*c, "an array of strings", "changelog", what);
        for (const Node& item : c->items) {
            if (item.kind != Node::Kind::string) return type_error(item, "a string", "changelog", what);
            m.changelog.push_back(item.text);
        }
    }
    // Without artifacts the map stays empty and platform_artifact gives null; that is not a parse
    // error.
    if (const Node* a = f.values[2]) TRY_STATUS(read_map(*a, "artifacts", what, read_artifact, m.artifacts));
    return m;
}

// With its single field optional, both {} and [] parse to an empty manifest, for which release_for
// gives null whatever the id.
Result<FirmwareManifest> parse_firmware_manifest(std::string_view body) {
    auto doc = read_document(body);
    if (!doc) return std::move(doc).error();
    const std::string what = "firmware manifest";
    Fields f{{"firmware"}, {}};
    TRY_STATUS(collect(*doc, what, f));
    FirmwareManifest m;
    if (const Node* fw = f.values[0]) TRY_STATUS(read_map(*fw, "firmware", what, read_release, m.firmware));
    return m;
}

} // namespace tessard::ota
