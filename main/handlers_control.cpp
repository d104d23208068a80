// The control endpoints: status poll, stop request, reset, end of the process.
#include <unistd.h>

#include "main/handlers.h"
#include "main/reply.h"
#include "quorrin/json.h"
#include "quorrin/state.h"

namespace qmain {

void SearchStatus(const httplib::Request&, httplib::Response& res) {
  ReplyText(res, quorrin::ToJson(quorrin::Status()));
}

void StopSearch(const httplib::Request&, httplib::Response& res) {
  if (!quorrin::Stop()) {
    ReplyEmpty(res, 400);
    return;
  }
  quorrin::PrintLine("Succes");
  ReplyEmpty(res, 200);
}

void NewSearch(const httplib::Request&, httplib::Response& res) {
  quorrin::Reset();
  ReplyEmpty(res, 200);
}

void AppStop(const httplib::Request&, httplib::Response&) {
  // Ends at once, without an answer and without clean-up.
  ::_exit(0);
}

}  // namespace qmain
