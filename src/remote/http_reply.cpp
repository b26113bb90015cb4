// Replies of the HTTP front: the agent reply head, the error page, an agent's answer
// written by its content type, diagnostic texts and percent coding.
#include <cstdio>
#include <cstring>
#include <string>

#include "interp/interpreter.h"
#include "lang/print.h"
#include "platform/d_alloc.h"
#include "remote/http_agent.h"
#include "stream/format.h"
#include "stream/stream_write.h"
#include "text/l_string.h"

namespace tq {

namespace {

// Writes all of the text's bytes in one s_write call and does not check how many were written.
void put(STREAM* s, const std::string& text) { s_write(s, text.data(), int(text.size())); }

// Escapes the four characters that cannot appear literally in HTML text or in a quoted attribute.
// For example, a<b&c becomes a&lt;b&amp;c. Every other byte, non-ASCII included, is kept as it is.
std::string html_escaped(const char* m) {
  std::string r;
  for (; *m; ++m) switch (*m) {
      case '&': r += "&amp;"; break;
      case '<': r += "&lt;"; break;
      case '>': r += "&gt;"; break;
      case '"': r += "&quot;"; break;
      default: r += *m;
    }
  return r;
}

// A 200 head for the content type and flags of info, after which the body follows.
void ok_head(STREAM* s, HTTP_INFO* info) { output_server_header_by_info(s, info); }

void write_text(STREAM* s, TQ_SEXP* text) { s_printf(s, "%ls", text->string.data); }

// text/xml: the document's declared encoding picks the connection's code method, or the
// connection's code method is declared.
void xml_encoding(STREAM* s, TQ_SEXP* body) {
  // Only a body whose first element is a list headed by a symbol is looked at. Any other shape
  // leaves both the stream and the body unchanged.
  TQ_SEXP* first = get_el(body, 0);
  if (get_type(first) != kTagPair || get_type(first->pair.car) != kTagSymbol) return;
  TQ_SEXP* sym = first->pair.car;
  // If the head symbol has an encoding attribute, the stream switches to the code method of that
  // name. A name search_cm does not find leaves the stream's method unchanged.
  if (const L_CHAR* enc = get_symbol_field(sym, _l_string_2(std_cm, "encoding"))) {
    if (CODE_METHOD* cm = search_cm(n_string(std_cm, enc))) s_set_cm(s, cm);
  } else if (CODE_METHOD* cm = s_get_cm(s)) {
    // With no attribute, the name of the stream's current method is written into the head, so the
    // printed document names the method it goes out in.
    set_attribute(sym, _l_string_2(std_cm, "encoding"), _l_string_1(std_cm, cm->name));
  }
}

std::string head_text(const HTTP_INFO* info) {
  char status[96];
  // err2's message is cut to 60 characters so the line fits in status. When err2.code is zero, the
  // bare err number is used with "OK".
  if (info->err2.code)
    std::snprintf(status, sizeof status, "HTTP/1.1 %i %.60s", info->err2.code, info->err2.msg);
  else
    std::snprintf(status, sizeof status, "HTTP/1.1 %i OK", info->err);
  char buf[kReplyHeadMax];
  // format_reply_head fills buf and returns its length, which becomes the string's size. The two
  // flag bits choose keep-alive and the no-cache lines.
  const int n = format_reply_head(buf, status, info->flags & HI_KEEP_ALIVE, info->content_type,
                                  info->content_length, info->flags & HI_NO_CACHE);
  return std::string(buf, size_t(n));
}

// The error page up to its code, and after it.
std::string page_top(const HTTP_ERR& err, const char* message) {
  char status[96];
  // The page is built up to where the code cell gets printed. A null message counts as empty.
  std::snprintf(status, sizeof status, "HTTP Status: %i %.60s\n\r", err.code, err.msg);
  return std::string("<HTML>\n\r<HEAD>\n\r<TITLE>TORVELINE HTTP AGENT ERROR</TITLE>\n\r</HEAD>\n\r<BODY>\n\r<HR>\n\r") +
         status + "<HR>\n\rMessage: " + html_escaped(message ? message : "") + "<BR>\n\rTQ Code:";
}
constexpr char kPageEnd[] = "\n\r<BR>\n\r<HR>\n\r</BODY>\n\r</HTML>\n\r";

HTTP_INFO error_head(const HTTP_ERR& err) {
  HTTP_INFO info{};
  info.err2 = err;
  // A length of -1 means no Content-Length line, because the page's length is not known before it
  // is written.
  info.content_length = -1;
  return info;
}

// nil as the printer writes it ("()", lang/print.cpp) to a fresh stream of code method cm.
std::string printed_nil(CODE_METHOD* cm) {
  std::string r;
  // The buffer holds one character's external bytes. max_ret is taken as the most one conversion
  // yields, plus one.
  std::string out(size_t(cm->max_ret) + 1, '\0');
  void* work = cm->open();
  // Both parens go through the single work state opened here. A non-positive count adds nothing.
  for (const char c : {'(', ')'}) {
    const int k = cm->to_external(reinterpret_cast<unsigned char*>(out.data()), work, L_CHAR(c));
    r.append(out.data(), size_t(k > 0 ? k : 0));
  }
  cm->close(nullptr, work);
  return r;
}

}  // namespace

int output_server_header_by_info(STREAM* s, const HTTP_INFO* info) {
  const std::string head = head_text(info);
  // Returns 0 only when s_write reports every byte of the head written.
  return s_write(s, head.data(), int(head.size())) == int(head.size()) ? 0 : -1;
}

void output_error_print(STREAM* s, const HTTP_ERR& err, const char* message, TQ_SEXP* code) {
  put(s, page_top(err, message));
  print_sexp(s, code, 0);
  put(s, kPageEnd);
}

void error_reply(STREAM* s, const HTTP_ERR& err, const char* message, TQ_SEXP* code) {
  const HTTP_INFO info = error_head(err);
  output_server_header_by_info(s, &info);
  output_error_print(s, err, message, code);
}

std::string error_reply_bytes(const HTTP_ERR& err, const char* message, CODE_METHOD* cm) {
  const HTTP_INFO info = error_head(err);
  // Uses the same parts as error_reply with nil code, so a refusal sends the same bytes. A null cm
  // falls back to std_cm.
  return head_text(&info) + page_top(err, message) + printed_nil(cm ? cm : std_cm) + kPageEnd;
}

void return_code(STREAM* s, HTTP_INFO* info, TQ_SEXP* answer) {
  TQ_SEXP* head = get_el(answer, 0);
  if (get_type(head) != kTagSymbol) return error_reply(s, he500, "symbol required", nullptr);
  const std::string type = n_string(std_cm, head->symbol.data);
  *info = HTTP_INFO{};
  info->content_length = -1;
  info->err2 = he200;
  // type is local to this call. content_type points into it, which holds for every head written
  // below.
  info->content_type = const_cast<char*>(type.c_str());  // not freed: the info is ours
  const L_CHAR* cache = get_symbol_field(head, _l_string_2(std_cm, "Cache-Control"));
  // Setting HI_NO_CACHE makes output_server_header_by_info add the no-cache lines.
  if (cache && l_text_is(cache, "private")) info->flags |= HI_NO_CACHE;
  TQ_SEXP* body = get_el(answer, 1);
  // A string body is written as its text. Any other body is printed as a form, with the printer
  // flags given for each type.
  const bool text = get_type(body) == kTagString;
  if (type == "text/html") {
    ok_head(s, info);
    text ? write_text(s, body) : (void)print_sexp(s, body, 0xC2);
  } else if (type == "text/xml") {
    // Runs before the body is printed, so the body goes out in the code method the document
    // declares.
    if (!text) xml_encoding(s, body);
    ok_head(s, info);
    text ? write_text(s, body) : (void)print_sexp(s, body, 0xC1);
  } else if (type == "image/jpeg" || type == "image/gif") {
    if (get_type(body) != kTagRaw) return error_reply(s, he500, "TQT_RAW is required", body);
    ok_head(s, info);
    // Image bodies must be raw cells, and their bytes are copied unchanged.
    s_write(s, reinterpret_cast<const char*>(body->raw.data), int(body->raw.size));
  } else {
    // For an unknown type, the 500 page carries the type name as its message.
    error_reply(s, he500, type.c_str(), nullptr);  // a content type no writer knows
  }
}

// Control bytes and DEL become \xNN, so a tab becomes \x09. A null text gives an empty result. The
// copy is handed to set_buffer rather than freed here.
const char* diag_text(const char* text) {
  std::string r;
  for (const char* p = text ? text : ""; *p; ++p) {
    const auto c = static_cast<unsigned char>(*p);
    if (c < 0x20 || c == 0x7f) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", c);
      r += hex;
    } else {
      r += char(c);
    }
  }
  char* out = copy_str(r.c_str());
  set_buffer(out);
  return out;
}

// ---- percent coding -------------------------------------------------------------------------

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  // Returns -1 for any character that is not a hex digit, which is what stops hex_run.
  return -1;
}

// Reads up to max hex digits at p: the value, the digits in *n.
unsigned hex_run(const char* p, int max, int* n) {
  unsigned v = 0;
  // *n counts the digits taken. For example, "4g" with max 2 gives v 4 and n 1.
  for (*n = 0; *n < max && hex_value(p[*n]) >= 0; ++*n) v = v * 16 + unsigned(hex_value(p[*n]));
  return v;
}

// Writes one to three UTF-8 bytes. Four hex digits never exceed 0xFFFF, so three bytes always
// suffice. For example, 0xE9 gives C3 A9.
void put_utf8(std::string* r, unsigned c) {
  if (c < 0x80) {
    *r += char(c);
  } else if (c < 0x800) {
    *r += char(0xC0 | c >> 6);
    *r += char(0x80 | (c & 0x3F));
  } else {
    *r += char(0xE0 | c >> 12);
    *r += char(0x80 | (c >> 6 & 0x3F));
    *r += char(0x80 | (c & 0x3F));
  }
}

bool allowed(unsigned v, const char* only) {
  // With only null, every value is decoded. Otherwise only a byte value from 1 to 255 that appears
  // in only is decoded. The v > 0 test keeps strchr from matching the terminator, and wide values
  // over 255 stay escaped.
  return !only || (v > 0 && v < 256 && std::strchr(only, int(v)));
}

}  // namespace

char* convert_percent(const char* str, const char* only) {
  std::string r;
  for (const char* p = str; *p;) {
    if (*p != '%') {
      r += *p++;
      continue;
    }
    const bool wide = p[1] == 'u';
    int n;
    const unsigned v = hex_run(p + (wide ? 2 : 1), wide ? 4 : 2, &n);
    // len covers the '%', the 'u' if present, and the digits taken.
    const int len = n + (wide ? 2 : 1);
    // For "%zz", n is 0 and len is 1, so only "%" is copied and scanning resumes at the first z.
    // "%uzz" copies "%u".
    if (n == 0 || !allowed(v, only)) {  // not an escape, or one left as it is
      r.append(p, size_t(len));
      p += len;
      continue;
    }
    // The rest of the input after a decoded 0 is dropped.
    if (v == 0) break;
    if (wide)
      put_utf8(&r, v);
    else
      r += char(v);
    p += len;
  }
  return copy_str(r.c_str());
}

char* convert_percent_reverse(const char* str) {
  std::string r;
  for (const char* p = str; *p; ++p) {
    const auto c = static_cast<unsigned char>(*p);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      r += char(c);
    } else {
      char hex[4];
      // For example, "a b" becomes a%20b. hex holds the '%', two digits and the terminator.
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      r += hex;
    }
  }
  return copy_str(r.c_str());
}

}  // namespace tq
