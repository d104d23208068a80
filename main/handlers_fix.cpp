// Placeholder until the endpoints are built: every route answers 500.
#include "main/handlers.h"
#include "main/reply.h"

namespace qmain {
void HandleLocalFix(const httplib::Request&, httplib::Response& res) { ReplyEmpty(res, 500); }
}  // namespace qmain
