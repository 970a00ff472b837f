#pragma once

#include <string>
#include <string_view>

// Website announcements arrive as HTML fragments from the network. These passes make a fragment
// into a page that runs no script and loads nothing but images, reduce it to plain text, and judge
// the links a reader clicks. Every pass runs in time linear in the body, whatever its markup.
namespace velora::AnnouncementHTML {

// The fixed head of every announcement page: its content-security policy and style sheet.
extern const std::string_view head;

// The head, the body with images whose alternative text is emoji only marked to be drawn at text
// size, and the closing tags.
std::string document(std::string_view body);

// The body without scripts, styles and tags, with line breaks for breaks and block ends, and the
// six common entities decoded (the ampersand last, so nothing is decoded twice).
std::string plainText(std::string_view body);

// Whether the address may be handed to the browser: http or https (any case), a host, no user and
// no password.
bool externalLink(std::string_view url);

}  // namespace velora::AnnouncementHTML
