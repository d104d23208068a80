// Text forms shared by the JSON writer and the report: numbers, times, HTML escapes.
#pragma once

#include <string>
#include <string_view>

#include "quorrin/records.h"

namespace quorrin {

// Shortest text that reads back as the same value at its own precision; positional
// for decimal exponents -4..5, otherwise d[.ddd]e±XX (1e+06, 2.5e+06, 5e-05, 100).
std::string FormatDouble(double v);
std::string FormatFloat(float v);

// RFC 3339 in the local zone with up to nine fraction digits, trailing zeros dropped:
// 2016-05-02T14:07:03.5041233+05:30 (Z for a zero offset).
std::string FormatRfc3339(Time t);

// The report's time form: 2016-05-02 14:07:03.5041233 +0530 IST.
std::string FormatReportTime(Time t);

// & < > " ' as &amp; &lt; &gt; &#34; &#39;.
std::string HtmlEscape(std::string_view s);
// The reference HtmlEscape writes for c, or null when c stays as it is.
const char* HtmlEntity(char c);

}  // namespace quorrin
