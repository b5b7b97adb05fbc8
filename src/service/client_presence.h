#pragma once
#include <httplib.h>

namespace vantrel::service {

// Whether the client of a streamed response is still there, asked on a
// turn with nothing to send. The library's is_writable() only says the
// socket has room, which stays true after the client closed; a write fails
// once the client's reset has come back. So each quiet turn writes an
// event-stream comment (":", ignored by browsers): the second one after the
// client left fails, and the stream ends with it.
inline bool client_still_there(httplib::DataSink& sink) {
  static constexpr char kKeepAlive[] = ":\n\n";
  return sink.is_writable() && sink.write(kKeepAlive, sizeof kKeepAlive - 1);
}

}  // namespace vantrel::service
