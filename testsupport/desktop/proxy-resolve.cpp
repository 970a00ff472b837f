// Prints the first proxy GIO's proxy resolver gives for a URL, as the calling user's programs get it.
#include <gio/gio.h>

#include <cstdio>

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    GError* error = nullptr;
    gchar** proxies = g_proxy_resolver_lookup(g_proxy_resolver_get_default(), argv[1], nullptr, &error);
    if (!proxies) {
        std::fprintf(stderr, "%s\n", error ? error->message : "no answer");
        return 1;
    }
    std::printf("%s\n", proxies[0] ? proxies[0] : "");
    g_strfreev(proxies);
    return 0;
}
