#pragma once

#include <libdbusmenu-glib/client.h>

#include <string>
#include <vector>

// A reader of an exported menu as the panels have one: libdbusmenu's own client, kept for as long
// as the test likes, reading the layout again whenever the exporter announces a newer one.
namespace velora::statusitem::testing {

class MenuReader {
public:
    MenuReader(const std::string& service, const std::string& objectPath = "/MenuBar");
    ~MenuReader();
    MenuReader(const MenuReader&) = delete;
    MenuReader& operator=(const MenuReader&) = delete;

    // The item the reader shows with this label (as exported, "_" doubled), at any depth; null
    // until the reader has it.
    DbusmenuMenuitem* find(const std::string& label) const;
    // The labels of the items below the item labelled `parent` ("" for the root), as the reader has them.
    std::vector<std::string> labels(const std::string& parent = {}) const;
    // Sends "clicked" for the item, as a panel does when the user chooses it. False when the reader
    // has no such item.
    bool choose(const std::string& label);
    // Layouts the reader has read in full since it was made.
    int layoutsRead() const { return layoutsRead_; }

private:
    DbusmenuClient* client_;
    gulong handler_ = 0;
    int layoutsRead_ = 0;
};

}  // namespace velora::statusitem::testing
