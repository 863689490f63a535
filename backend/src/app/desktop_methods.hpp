// Three small methods of the page's server that answer at once on the
// delivering thread: `locale.set` chooses the language of the backend's own
// texts (notifications, type labels); `background.stayConnected` and
// `background.status` report that the desktop has no background mode.
//
// Thread safety: the handlers may run on any thread at once; the language
// is the i18n library's process-wide choice.
#pragma once

#include "base/cbor.hpp"
#include "sorv-sdk/rpc_server.hpp"

namespace backend {

// {"supported": false, "active": false}, in that order.
cbor::CborValue background_unsupported_reply();

// Answers the current language tag after negotiating [tag]; 400
// "locale.set([tag])" when the first argument is not a text.
void locale_set(sdk::MethodCall call, sdk::Reply reply);
// Logs "[background] stayConnected(<flag>) requested", the flag being the
// first argument when it is a boolean and false otherwise, and answers the
// unsupported reply.
void background_stay_connected(sdk::MethodCall call, sdk::Reply reply);
// The unsupported reply, whatever the arguments.
void background_status(sdk::MethodCall call, sdk::Reply reply);

}  // namespace backend
