/*
 * Carries proxy settings between GSettings and DesktopProxySettings. Reading and writing both
 * start from open(), which gives null when the schema is absent, and both pair a child schema with
 * its endpoint by index. A write checks its values, then the backend, then applies one change per
 * child and a last one for the parent, and waits for dconf while a log handler watches for
 * refusals. The check for the installed schema builds a fresh chain of schema sources instead of
 * using the default one.
 */
#include "platform/sysconfig/GnomeProxyStore.h"

#define G_SETTINGS_ENABLE_BACKEND
#include <gio/gio.h>
#include <gio/gsettingsbackend.h>

#include <array>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace velora::sysconfig {
namespace {

struct ObjectUnref {
    void operator()(gpointer object) const { g_object_unref(object); }
};
using SettingsRef = std::unique_ptr<GSettings, ObjectUnref>;

struct SchemaSourceUnref {
    void operator()(GSettingsSchemaSource* source) const { g_settings_schema_source_unref(source); }
};
struct SchemaUnref {
    void operator()(GSettingsSchema* schema) const { g_settings_schema_unref(schema); }
};
using SchemaRef = std::unique_ptr<GSettingsSchema, SchemaUnref>;

// The order matches endpointOf(): 0 is http, 1 is https, 2 is socks. Reordering one without the
// other would store a host under the wrong proxy.
constexpr std::array<const char*, 3> children = {"http", "https", "socks"};

// GSettings aborts the process when asked by name for a schema that is not installed, so the
// schema is looked up first and its absence becomes null.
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

// Counts what dconf reports while a write is on its way: a refused change is only logged.
struct FailureWatch {
    // The handler keeps the address of failed, so the object must stay in place until the
    // destructor removes the handler; a copy would remove the same handler twice.
    explicit FailureWatch() {
        id = g_log_set_handler(
            "dconf", GLogLevelFlags(G_LOG_LEVEL_WARNING | G_LOG_LEVEL_CRITICAL),
            [](const gchar*, GLogLevelFlags, const gchar*, gpointer data) { *static_cast<bool*>(data) = true; },
            &failed);
    }
    ~FailureWatch() { g_log_remove_handler("dconf", id); }
    FailureWatch(const FailureWatch&) = delete;
    FailureWatch& operator=(const FailureWatch&) = delete;

    bool failed = false;
    guint id = 0;
};

// Without dconf, GSettings falls back to another backend, such as one that keeps values in memory
// only; the type name tells them apart.
bool keptByDconf() {
    GSettingsBackend* backend = g_settings_backend_get_default();
    const bool dconf = backend && std::strcmp(G_OBJECT_TYPE_NAME(backend), "DConfSettingsBackend") == 0;
    if (backend) g_object_unref(backend);
    return dconf;
}

}  // namespace

bool GnomeProxyStore::installed() {
    std::unique_ptr<GSettingsSchemaSource, SchemaSourceUnref> chain;
    auto add = [&](const std::string& folder) {
        GSettingsSchemaSource* source =
            g_settings_schema_source_new_from_directory(folder.c_str(), chain.get(), TRUE, nullptr);
        // The new source holds its own reference to its parent, so the old one can be released
        // here. A folder without compiled schemas gives null and leaves the chain unchanged.
        if (source) chain.reset(source);
    };
    // Lowest precedence first, as GIO chains them.
    const gchar* const* dataFolders = g_get_system_data_dirs();
    std::size_t count = dataFolders ? g_strv_length(const_cast<gchar**>(dataFolders)) : 0;
    // A source is asked before its parent, hence the backward walk: for "/a:/b", /b is added first
    // and /a ends up in front.
    for (std::size_t i = count; i-- > 0;) add(std::string(dataFolders[i]) + "/glib-2.0/schemas");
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
    SettingsRef settings = open();
    if (!settings) return std::nullopt;
    DesktopProxySettings result;
    result.mode = stringOf(settings.get(), "mode");
    result.autoconfigUrl = stringOf(settings.get(), "autoconfig-url");
    gchar** hosts = g_settings_get_strv(settings.get(), "ignore-hosts");
    for (gchar** host = hosts; host && *host; ++host) result.ignoreHosts.emplace_back(*host);
    g_strfreev(hosts);
    for (std::size_t i = 0; i < children.size(); ++i) {
        SettingsRef child(g_settings_get_child(settings.get(), children[i]));
        endpointOf(result, i)->host = stringOf(child.get(), "host");
        endpointOf(result, i)->port = g_settings_get_int(child.get(), "port");
    }
    return result;
}

bool GnomeProxyStore::write(const DesktopProxySettings& wanted) {
    // Checked whole before anything is written, so a refused value never leaves half a change.
    if (wanted.mode != "none" && wanted.mode != "manual" && wanted.mode != "auto") return false;
    for (std::size_t i = 0; i < children.size(); ++i) {
        DesktopProxySettings copy = wanted;
        auto port = endpointOf(copy, i)->port;
        // Ports 0 and 65535 pass, while -1 or 65536 refuses the whole write; the cast to gint
        // below therefore loses nothing.
        if (port < 0 || port > 65535) return false;
    }
    SettingsRef settings = open();
    if (!settings || !keptByDconf()) return false;
    DesktopProxySettings values = wanted;
    FailureWatch watch;
    bool accepted = true;
    for (std::size_t i = 0; i < children.size(); ++i) {
        SettingsRef child(g_settings_get_child(settings.get(), children[i]));
        // From here the child collects its changes until apply, so host and port go out together.
        g_settings_delay(child.get());
        const ProxyEndpoint& endpoint = *endpointOf(values, i);
        // The setter stands left of && so that it runs even after an earlier one has failed.
        accepted = g_settings_set_string(child.get(), "host", endpoint.host.c_str()) && accepted;
        accepted = g_settings_set_int(child.get(), "port", static_cast<gint>(endpoint.port)) && accepted;
        g_settings_apply(child.get());
    }
    g_settings_delay(settings.get());
    std::vector<const gchar*> hosts;
    for (const auto& host : values.ignoreHosts) hosts.push_back(host.c_str());
    hosts.push_back(nullptr);
    accepted = g_settings_set_strv(settings.get(), "ignore-hosts", hosts.data()) && accepted;
    accepted = g_settings_set_string(settings.get(), "autoconfig-url", values.autoconfigUrl.c_str()) && accepted;
    // The endpoints were applied before this, so a switch to "manual" finds its hosts and ports
    // already sent.
    accepted = g_settings_set_string(settings.get(), "mode", values.mode.c_str()) && accepted;
    g_settings_apply(settings.get());
    // Applying only hands the changes over. The wait gives dconf time to report a refusal before
    // watch.failed is read.
    g_settings_sync();
    return accepted && !watch.failed;
}

}  // namespace velora::sysconfig
