/*
 * Reads and writes GNOME's proxy settings by two routes. `read` goes through GSettings, which
 * fills in defaults, and gives the settings in effect. `readValues` and `writeValues` go to dconf
 * directly and deal only in what the user has set, so a saved state can be put back as it was;
 * toPlist and toVariant convert between the two forms. Both ways of reading first check that the
 * user's database can be opened.
 */
#include "platform/desktopproxy/GnomeProxyStore.h"

#include <dconf.h>
#include <fcntl.h>
#include <gio/gio.h>

#include <array>
#include <cerrno>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/desktopproxy/ProxyTranslation.h"
#include "runtime/UniqueFd.h"

namespace velora::desktopproxy {
namespace {

struct ObjectUnref {
    void operator()(gpointer object) const { g_object_unref(object); }
};
using SettingsRef = std::unique_ptr<GSettings, ObjectUnref>;
using ClientRef = std::unique_ptr<DConfClient, ObjectUnref>;

struct SchemaSourceUnref {
    void operator()(GSettingsSchemaSource* source) const { g_settings_schema_source_unref(source); }
};
struct SchemaUnref {
    void operator()(GSettingsSchema* schema) const { g_settings_schema_unref(schema); }
};
using SchemaRef = std::unique_ptr<GSettingsSchema, SchemaUnref>;
struct VariantUnref {
    void operator()(GVariant* value) const { g_variant_unref(value); }
};
using VariantRef = std::unique_ptr<GVariant, VariantUnref>;
struct ChangesetUnref {
    void operator()(DConfChangeset* changeset) const { dconf_changeset_unref(changeset); }
};

// Joined with a key's name it gives the dconf path, such as \"/system/proxy/http/port\".
constexpr const char* schemaPath = "/system/proxy/";
// The order must match endpointOf, which turns an index here into a field.
constexpr std::array<const char*, 3> children = {"http", "https", "socks"};

enum class Kind { text, port, list };

struct Key {
    const char* name;
    Kind kind;
};

// Every key this system reads or changes, with the kind its schema gives it.
constexpr std::array<Key, 11> gnomeKeys = {{
    {"mode", Kind::text},
    {"autoconfig-url", Kind::text},
    {"ignore-hosts", Kind::list},
    {"http/host", Kind::text},
    {"http/port", Kind::port},
    {"https/host", Kind::text},
    {"https/port", Kind::port},
    {"socks/host", Kind::text},
    {"socks/port", Kind::port},
    {"ftp/host", Kind::text},
    {"ftp/port", Kind::port},
}};

// Null for a name outside the table, which writeValues treats as a refusal.
const Key* findKey(const std::string& name) {
    for (const auto& key : gnomeKeys) {
        if (name == key.name) return &key;
    }
    return nullptr;
}

const GVariantType* typeOf(Kind kind) {
    switch (kind) {
        case Kind::text:
            return G_VARIANT_TYPE_STRING;
        case Kind::port:
            return G_VARIANT_TYPE_INT32;
        case Kind::list:
            return G_VARIANT_TYPE_STRING_ARRAY;
    }
    return G_VARIANT_TYPE_STRING;
}

// A value dconf holds of another type than the key's schema gives (GSettings reads the default
// then): kept as its type and serialised bytes, so that exactly it can be written back.
constexpr const char* foreignType = "gvariant-type";
constexpr const char* foreignData = "gvariant-data";

// Turns a dconf value into a string, an integer or an array when it has the key's type, and
// otherwise into a dictionary of its type and bytes. An int32 stored under \"mode\", for example,
// becomes type \"i\" with four bytes of data.
plist::PlistValue toPlist(GVariant* value, Kind kind) {
    if (g_variant_is_of_type(value, typeOf(kind))) {
        switch (kind) {
            case Kind::text:
                return plist::PlistValue(std::string(g_variant_get_string(value, nullptr)));
            case Kind::port:
                return plist::PlistValue(std::int64_t{g_variant_get_int32(value)});
            case Kind::list: {
                plist::PlistArray items;
                gsize count = 0;
                // Only the array is ours to free; the strings in it belong to `value` and are
                // copied first.
                const gchar** strings = g_variant_get_strv(value, &count);
                for (gsize i = 0; i < count; ++i) items.emplace_back(std::string(strings[i]));
                g_free(strings);
                return plist::PlistValue(std::move(items));
            }
        }
    }
    // foreignVariant accepts only bytes in normal form, so they are brought into it before being
    // kept.
    VariantRef normal(g_variant_get_normal_form(value));
    const auto* data = static_cast<const std::uint8_t*>(g_variant_get_data(normal.get()));
    const gsize size = g_variant_get_size(normal.get());
    return plist::PlistDict{{foreignType, std::string(g_variant_get_type_string(normal.get()))},
                            {foreignData, Bytes(data, data + size)}};
}

// A GVariant string is UTF-8 and ends at its first zero byte, so text with a zero inside would be
// cut short: \"a\", zero, \"b\" would be stored as \"a\".
bool isText(const std::string& text) {
    return text.find('\0') == std::string::npos &&
           g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr);
}

// A value kept by toPlist for a type other than the key's.
std::optional<VariantRef> foreignVariant(const plist::PlistDict& kept) {
    auto type = kept.find(foreignType);
    auto data = kept.find(foreignData);
    if (kept.size() != 2 || type == kept.end() || data == kept.end()) return std::nullopt;
    const auto* typeText = type->second.as<std::string>();
    const auto* bytes = data->second.as<Bytes>();
    // The type text must be checked before G_VARIANT_TYPE, which requires a valid type string.
    if (!typeText || !bytes || !g_variant_type_string_is_valid(typeText->c_str())) return std::nullopt;
    const GVariantType* variantType = G_VARIANT_TYPE(typeText->c_str());
    // A value needs one concrete type. A pattern such as \"a*\" is a valid type string but stands
    // for many, so it is refused.
    if (!g_variant_type_is_definite(variantType)) return std::nullopt;
    GBytes* buffer = g_bytes_new(bytes->data(), bytes->size());
    // FALSE says the bytes may not be in normal form, so the check below really examines them. The
    // variant holds its own reference to the buffer, which is why ours can be dropped.
    VariantRef variant(g_variant_ref_sink(g_variant_new_from_bytes(variantType, buffer, FALSE)));
    g_bytes_unref(buffer);
    if (!g_variant_is_normal_form(variant.get())) return std::nullopt;
    return variant;
}

// nullopt for a value that no GVariant of the key stands for. Any value of the key's type is taken,
// also one its schema does not allow ("'bogus'" for the mode, port 70000): whatever was read from
// dconf can be written back as it was, and GSettings ignores such a value in dconf either way.
std::optional<VariantRef> toVariant(const plist::PlistValue& value, const Key& key) {
    // A dictionary stands for a value of a foreign type, whatever the key's kind.
    if (const auto* kept = value.as<plist::PlistDict>()) return foreignVariant(*kept);
    GVariant* variant = nullptr;
    if (key.kind == Kind::text) {
        const auto* text = value.as<std::string>();
        if (!text || !isText(*text)) return std::nullopt;
        variant = g_variant_new_string(text->c_str());
    } else if (key.kind == Kind::port) {
        const auto* port = value.as<std::int64_t>();
        // Checked before the cast, which would otherwise change the number: 70000 passes,
        // 2147483648 is refused.
        if (!port || *port < G_MININT32 || *port > G_MAXINT32) return std::nullopt;
        variant = g_variant_new_int32(static_cast<gint32>(*port));
    } else {
        const auto* items = value.as<plist::PlistArray>();
        if (!items) return std::nullopt;
        // These point into `value`; g_variant_new_strv copies the strings before the function
        // returns.
        std::vector<const gchar*> strings;
        for (const auto& item : *items) {
            const auto* text = item.as<std::string>();
            if (!text || !isText(*text)) return std::nullopt;
            strings.push_back(text->c_str());
        }
        // The length is passed because the vector has no closing null. An empty list gives an
        // empty array, not a refusal.
        variant = g_variant_new_strv(strings.data(), static_cast<gssize>(strings.size()));
    }
    // New variants start with a floating reference; sinking it makes it the one that VariantRef
    // releases.
    return VariantRef(g_variant_ref_sink(variant));
}

// Null when the schema is not installed. It is looked up first because GSettings aborts the
// process when asked for a schema that does not exist.
SettingsRef open() {
    GSettingsSchemaSource* source = g_settings_schema_source_get_default();
    if (!source) return nullptr;
    SchemaRef schema(g_settings_schema_source_lookup(source, GnomeProxyStore::schemaId, TRUE));
    if (!schema) return nullptr;
    return SettingsRef(g_settings_new_full(schema.get(), nullptr, nullptr));
}

std::string stringOf(GSettings* settings, const char* key) {
    gchar* value = g_settings_get_string(settings, key);
    std::string result = value ? value : "";
    g_free(value);
    return result;
}

ProxyEndpoint* endpointOf(DesktopProxySettings& settings, std::size_t index) {
    std::array<ProxyEndpoint*, 3> all = {&settings.http, &settings.https, &settings.socks};
    return all[index];
}

// Whether what dconf would answer is the user's: a folder or database that is there but cannot be
// opened (a home not mounted, or one this user may not read) reads as empty to dconf.
bool userDatabaseVisible() {
    const std::string config = g_get_user_config_dir();
    UniqueFd folder(::open(config.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder) return false;
    UniqueFd database(::open((config + "/dconf/user").c_str(), O_RDONLY | O_CLOEXEC));
    // A missing file only means the user has set nothing yet, so it counts as visible. Any other
    // error, such as a denied permission, does not.
    return database || errno == ENOENT;
}

}  // namespace

const std::vector<std::string>& GnomeProxyStore::keys() {
    static const std::vector<std::string> names = [] {
        std::vector<std::string> all;
        for (const auto& key : gnomeKeys) all.emplace_back(key.name);
        return all;
    }();
    return names;
}

// Builds its own chain of schema folders on every call, whereas GIO sets up its default source
// once and keeps it. A schema installed or removed while the process runs is therefore noticed
// here.
bool GnomeProxyStore::installed() {
    std::unique_ptr<GSettingsSchemaSource, SchemaSourceUnref> chain;
    auto add = [&](const std::string& folder) {
        GSettingsSchemaSource* source =
            g_settings_schema_source_new_from_directory(folder.c_str(), chain.get(), TRUE, nullptr);
        // The new source holds its own reference to the chain it was given as parent, so replacing
        // ours is fine. A folder without compiled schemas gives null and leaves the chain as it
        // was.
        if (source) chain.reset(source);
    };
    // Lowest precedence first, as GIO chains them.
    const gchar* const* dataFolders = g_get_system_data_dirs();
    std::size_t count = dataFolders ? g_strv_length(const_cast<gchar**>(dataFolders)) : 0;
    // The list has the highest precedence first, so it is walked backwards: with two folders,
    // index 1 is added and then index 0, which ends on top.
    for (std::size_t i = count; i-- > 0;) add(std::string(dataFolders[i]) + "/glib-2.0/schemas");
    // Added last, so these folders win over the system's; among them the first listed wins.
    if (const char* extra = g_getenv("GSETTINGS_SCHEMA_DIR")) {
        gchar** folders = g_strsplit(extra, G_SEARCHPATH_SEPARATOR_S, 0);
        std::size_t extraCount = g_strv_length(folders);
        for (std::size_t i = extraCount; i-- > 0;) add(folders[i]);
        g_strfreev(folders);
    }
    if (!chain) return false;
    return SchemaRef(g_settings_schema_source_lookup(chain.get(), schemaId, TRUE)) != nullptr;
}

std::optional<DesktopProxySettings> GnomeProxyStore::read() {
    if (!userDatabaseVisible()) return std::nullopt;
    SettingsRef settings = open();
    if (!settings) return std::nullopt;
    DesktopProxySettings result;
    result.mode = stringOf(settings.get(), "mode");
    result.autoconfigUrl = stringOf(settings.get(), "autoconfig-url");
    gchar** hosts = g_settings_get_strv(settings.get(), "ignore-hosts");
    // The array ends with a null entry, and its strings are copied before it is freed.
    for (gchar** host = hosts; host && *host; ++host) result.ignoreHosts.emplace_back(*host);
    g_strfreev(hosts);
    for (std::size_t i = 0; i < children.size(); ++i) {
        SettingsRef child(g_settings_get_child(settings.get(), children[i]));
        endpointOf(result, i)->host = stringOf(child.get(), "host");
        endpointOf(result, i)->port = g_settings_get_int(child.get(), "port");
    }
    return result;
}

std::optional<plist::PlistDict> GnomeProxyStore::readValues() {
    if (!userDatabaseVisible()) return std::nullopt;
    ClientRef client(dconf_client_new());
    plist::PlistDict values;
    for (const auto& key : gnomeKeys) {
        const std::string path = std::string(schemaPath) + key.name;
        // Asks for the user's own value only, without defaults. A key the user has not set is left
        // out, so an empty dictionary means nothing is set, while nullopt means the database could
        // not be seen.
        VariantRef value(dconf_client_read_full(client.get(), path.c_str(), DCONF_READ_USER_VALUE, nullptr));
        if (value) values[key.name] = toPlist(value.get(), key.kind);
    }
    return values;
}

bool GnomeProxyStore::writeValues(const StoreChange& change) {
    // Checked whole before anything is written, so a refused value never leaves half a change.
    std::unique_ptr<DConfChangeset, ChangesetUnref> changeset(dconf_changeset_new());
    for (const auto& [name, value] : change.set) {
        const Key* key = findKey(name);
        if (!key) return false;
        auto variant = toVariant(value, *key);
        if (!variant) return false;
        dconf_changeset_set(changeset.get(), (std::string(schemaPath) + name).c_str(), variant->get());
    }
    for (const auto& name : change.reset) {
        if (!findKey(name)) return false;
        // A null value resets the key to its default. Resets are entered after the sets, so a name
        // in both ends up reset.
        dconf_changeset_set(changeset.get(), (std::string(schemaPath) + name).c_str(), nullptr);
    }
    if (change.empty()) return true;
    // The synchronous change returns once dconf has written its database, or with the reason it
    // could not: a bus whose daemon is gone, a database it cannot write, a key locked down.
    ClientRef client(dconf_client_new());
    GError* error = nullptr;
    // The result alone tells success from failure; the error is asked for only to be freed.
    const bool written = dconf_client_change_sync(client.get(), changeset.get(), nullptr, nullptr, &error);
    if (error) g_error_free(error);
    return written;
}

// Passes no resets, so a key that the translation does not produce keeps its value.
bool GnomeProxyStore::write(const DesktopProxySettings& settings) {
    return writeValues(StoreChange{ProxyTranslation::toGnomeValues(settings), {}});
}

}  // namespace velora::desktopproxy
