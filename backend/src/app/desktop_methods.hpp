// Three small methods of the page's server that answer at once on the
// delivering thread: `locale.set` chooses the language of the backend's own
// texts (notifications, type labels); `background.stayConnected` and
// `background.status` report that the desktop has no background mode.
//
// Thread safety: the handlers may run on any thread at once; the language
// is the i18n library's process-wide choice.
#pragma once

#include "base/cbor.hpp"
#include "sorv-app-base/page_method.hpp"

namespace backend {

// {"supported": false, "active": false}, in that order.
cbor::CborValue background_unsupported_reply();

// Answers the current language tag after negotiating [tag]; 400
// "locale.set([tag])" when the first argument is not a text.
page::Shape<page::Text> locale_set_shape();
page::Answer locale_set(const std::string& tag);
// Logs "[background] stayConnected(<flag>) requested", the flag being the
// first argument when it is a boolean and false otherwise, and answers the
// unsupported reply.
page::Shape<page::Custom<bool>> background_stay_connected_shape();
page::Answer background_stay_connected(bool flag);
// The unsupported reply, whatever the arguments.
page::Answer background_status();

}  // namespace backend
