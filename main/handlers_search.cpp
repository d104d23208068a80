// Placeholder until the endpoints are built: every route answers 500.
#include "main/handlers.h"
#include "main/reply.h"

namespace qmain {
void SearchHandler(const httplib::Request&, httplib::Response& res) { ReplyEmpty(res, 500); }
void SearchData(const httplib::Request&, httplib::Response& res) { ReplyEmpty(res, 500); }
void SearchSortedData(const httplib::Request&, httplib::Response& res) { ReplyEmpty(res, 500); }
void SearchErrors(const httplib::Request&, httplib::Response& res) { ReplyEmpty(res, 500); }
void Download(const httplib::Request&, httplib::Response& res) { ReplyEmpty(res, 500); }
}  // namespace qmain
