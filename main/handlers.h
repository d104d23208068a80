// The handlers of the route table. Each takes the request and fills the response;
// they decode the request, call the engine and encode the answer, nothing more.
#pragma once

#include <httplib.h>

namespace qmain {

using Handler = void (*)(const httplib::Request&, httplib::Response&);

// Control endpoints (handlers_control.cpp).
void SearchStatus(const httplib::Request&, httplib::Response&);
void StopSearch(const httplib::Request&, httplib::Response&);
void NewSearch(const httplib::Request&, httplib::Response&);
void AppStop(const httplib::Request&, httplib::Response&);

// Search and result endpoints (handlers_search.cpp).
void SearchHandler(const httplib::Request&, httplib::Response&);
void SearchData(const httplib::Request&, httplib::Response&);
void SearchSortedData(const httplib::Request&, httplib::Response&);
void SearchErrors(const httplib::Request&, httplib::Response&);
void Download(const httplib::Request&, httplib::Response&);

// Folder endpoints (handlers_folders.cpp).
void PathVerify(const httplib::Request&, httplib::Response&);
void Handle(const httplib::Request&, httplib::Response&);
void SelectFolder(const httplib::Request&, httplib::Response&);

// Fix endpoint (handlers_fix.cpp).
void HandleLocalFix(const httplib::Request&, httplib::Response&);

}  // namespace qmain
