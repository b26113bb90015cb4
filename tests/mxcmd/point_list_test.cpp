// Point lists below the words: point-list code (against pp_model.py), typed fields, plot
// order and the moves across levels, and the point-list structure block.
#include <gtest/gtest.h>

#include <random>
#include <sstream>

#include "lang/gc.h"
#include "matrix/matrix_fixture.h"
#include "matrix/matrix_node.h"
#include "mxcmd/mx_words_fixture.h"
#include "mxcmd/pp_block.h"
#include "mxcmd/pp_code.h"
#include "mxcmd/pp_level.h"
#include "support/heap_growth.h"
#include "support/test_util.h"
#include "text/code_method.h"
#include "text/l_string.h"

namespace {

using namespace tq;
using mxtest::Axis;
using mxtest::unhex;
using mxtest::TestMatrix;

// Copies the n bytes at p into a std::string before handing them to mxtest::hex, so bytes of value
// zero inside the code are kept rather than ending the text.
std::string hex(const uint8_t* p, int n) { return mxtest::hex(std::string(reinterpret_cast<const char*>(p), size_t(n))); }

// The list coded by hex (spaces allowed), or null with *err.
INTERNAL_PLOT* from_hex(const MATRIX* m, const std::string& h, int* err, SIMPLE_ALLOC_T* sat = nullptr) {
  // b holds the decoded bytes for as long as code2internal reads them through the cast pointer;
  // sat is passed on unchanged and is null unless a caller supplies an allocator.
  const std::string b = unhex(h);
  return code2internal(m, reinterpret_cast<const PRIMITIVE_PLOT*>(b.data()), int(b.size()), sat, err);
}
std::string code_hex(const MATRIX* m, const INTERNAL_PLOT* l) {
  int n = 0;
  // internal2code hands back its own buffer and writes its length into n; the hex copy is taken
  // before the buffer is released with d_f_ree.
  uint8_t* c = internal2code(&n, m, l);
  std::string r = hex(c, n);
  d_f_ree(c);
  return r;
}

// One plot's fields from their hex (two axes), and the hex of a field array.
IP_FIELD* fields(const MATRIX* m, const std::string& h) {
  int err;
  // Wraps h between the same plot header and the two trailing end bytes used in BytesAndRefusals,
  // so the decoder sees exactly one plot whose fields are h.
  INTERNAL_PLOT* p = from_hex(m, "0100 0000 0000" + h + "0000", &err);
  EXPECT_EQ(err, PP_OK) << h;
  // The field array is detached before the list is freed so it outlives the plot; the caller owns
  // it and releases it with free_fields.
  IP_FIELD* f = p->fields;
  p->fields = nullptr;
  free_internal_plot_list(p);
  return f;
}
std::string fields_hex(const IP_FIELD* f) {
  std::string s;
  // For each field, the type byte goes into b[0] and to_external writes the field's external form
  // from b + 1 and returns its end, so end minus b is the type byte plus the payload; each field's
  // external form must fit in the 64-byte buffer.
  for (int i = 0; i < fields_count(f); ++i) {
    uint8_t b[64] = {uint8_t(f[i].type)};
    s += hex(b, int(fd_row(f[i].type)->to_external(&f[i], b + 1) - b));
  }
  return s;
}

// Each input is decoded and, when accepted, coded again; the expected output is the canonical
// code, and refused inputs are recorded as "bad".
TEST(PointListCode, BytesAndRefusals) {
  TestMatrix m({{1 << 20, 1, 8}, {1 << 20, 1, 8}});
  struct Case {
    std::string in, out;  // out "bad": refused
  } cases[] = {
      {"0100 0003 0005 310000000000000007 00 00", "0100000300053100000000000000070000"},
      {"00", "00"},
      {"4100 0003 0005 0000000000000005 00 00", "41000003000500000000000000050000"},
      {"2100 0001 0002 0000000000000003 fffffffffffffffe 00 00", "210000010002000000000000000" "3fffffffffffffffe0000"},
      {"0100 0000 0000 20616200 21 22 10 00 00", "010000000000206162002122100000"},
      {"0100 0000 0000 40 01020304 0000000000000009 32 00000000000000050000000000000002 00 00",
       "0100000000004001020304000000000000000932000000000000000500000000000000020000"},
      {"", "bad"},                                        // no end byte at all
      {"0100 00", "bad"},                                 // a cut plot
      {"0100 0003 0005 00", "bad"},                       // the list's end missing
      {"0100 0003 0005 3100000000 00 00", "bad"},         // a cut field
      {"0100 0003 0005 206162", "bad"},                   // a text without its NUL
      {"0100 0003 0005 05 00 00", "bad"},                 // kind 0
      {"0100 0003 0005 30 0000000000000001 00 00", "bad"},  // 48 holds no value in code
      {"0100 0003 0005 50 00 00", "bad"},                 // kind 5
  };
  for (const Case& c : cases) {
    int err;
    INTERNAL_PLOT* l = from_hex(m.get(), c.in, &err);
    // When decoding fails, the result string is "bad" rather than a re-coding of l, so a refused
    // case never reaches code_hex.
    EXPECT_EQ(err == PP_OK ? code_hex(m.get(), l) : "bad", c.out) << c.in;
    free_internal_plot_list(l);
  }
  INTERNAL_PLOT* p = xx_new_plot(m.get(), nullptr, __FILE__, __LINE__);
  p->flags = PLOT_MADE | PLOT_ID;  // id 0: no id bytes, the bit dropped
  EXPECT_EQ(code_hex(m.get(), p), "0100000000000000");
  free_internal_plot(p);
  // 2048 plots sharing one text of 1 MiB would code to more than INT_MAX bytes: none made.
  IP_FIELD* text = fields(m.get(), "20" + std::string(2 << 20, '7') + "00");
  // 2 << 20 hex digits make 1,048,576 text bytes; 2048 plots each counting that text once reach
  // 2^31 bytes, one past INT_MAX, before any header bytes are added.
  INTERNAL_PLOT* list = nullptr;
  for (int i = 0; i < 2048; ++i) {
    p = xx_new_plot(m.get(), nullptr, __FILE__, __LINE__);
    // Every plot points at the same field array text and is pushed on the front of the list, so
    // the plots share one block rather than holding copies.
    p->flags = PLOT_MADE, p->fields = text, p->next = list, list = p;
  }
  // n starts at -1, so the expectation of 0 shows that internal2code writes the length even when
  // it refuses and returns null.
  int n = -1;
  EXPECT_EQ(internal2code(&n, m.get(), list), nullptr);
  EXPECT_EQ(n, 0);
  // The shared field pointers are cleared first so freeing the list does not touch text; text is
  // then freed once on its own.
  for (p = list; p; p = p->next) p->fields = nullptr;
  free_internal_plot_list(list);
  free_fields(text);
}

// A value of field type t (in the model's notation) set into f.
std::string set_field(IP_FIELD* f, int t, std::mt19937_64& rng) {
  // Draws uniformly from the inclusive range [lo, hi] with the caller's generator, so each call
  // advances the same sequence that AgreesWithTheModel uses.
  auto r = [&](int64_t lo, int64_t hi) { return std::uniform_int_distribution<int64_t>(lo, hi)(rng); };
  f->type = uint32_t(t);
  // v and c are drawn before the switch for every type, including types that carry no value.
  const int64_t v = r(INT64_MIN, INT64_MAX), c = r(-5, 5);
  std::string text;
  // One to six characters in 1..255, never a zero byte, so the text survives intact as a C string
  // through sat_copy_str.
  for (int i = int(r(1, 6)); i > 0; --i) text += char(r(1, 255));
  switch (t) {
    case 0x20: f->d.str = sat_copy_str(text.c_str(), nullptr); return mxtest::hex(text);
    case 0x31: case 0x33: case 0x34:
      // These three types keep a single int64_t in an 8-byte block; the model notation is its
      // decimal value.
      f->d.i = static_cast<int64_t*>(d_alloc(8)), f->d.i[0] = v;
      return std::to_string(v);
    case 0x32:
      // Type 0x32 keeps two int64_t values: v and a count c in [-5, 5], written to the model as
      // "v,c".
      f->d.i = static_cast<int64_t*>(d_alloc(16)), f->d.i[0] = v, f->d.i[1] = c;
      return std::to_string(v) + "," + std::to_string(c);
    case 0x40:
      f->d.rgba = static_cast<FIELD_RGBA_T*>(d_alloc(sizeof(FIELD_RGBA_T)));
      // Appending "1234" guarantees four bytes even when text has only one character, so the rgba
      // bytes and the returned hex always match.
      memcpy(f->d.rgba->rgba, (text + "1234").data(), 4);
      f->d.rgba->count = c;
      return mxtest::hex((text + "1234").substr(0, 4)) + "," + std::to_string(c);
    // 0x10, 0x21 and 0x22 are given no value here; the model notation for them is "-".
    default: return "-";
  }
}

// Random lists over the nine type bytes and 1 to 3 axes: the model decodes the code made
// here into the plots described, and codes and compresses them to the same bytes.
TEST(PointListCode, AgreesWithTheModel) {
  // The fixed seed makes the 60 generated cases, and so the model's input file, the same on every
  // run.
  std::mt19937_64 rng(44);
  auto r = [&](int64_t lo, int64_t hi) { return std::uniform_int_distribution<int64_t>(lo, hi)(rng); };
  const int kTypes[] = {0x10, 0x20, 0x21, 0x22, 0x31, 0x32, 0x33, 0x34, 0x40};
  std::string input, want;
  for (int k = 0; k < 60; ++k) {
    const int dim = int(r(1, 3));
    TestMatrix m(std::vector<Axis>(size_t(dim), Axis{1 << 20, 1, 16}));
    std::string desc;
    // head is a stack sentinel: only head.next forms the list, and tail always points at the last
    // plot appended.
    INTERNAL_PLOT head{}, *tail = &head;
    for (int n = int(r(0, 4)); n > 0; --n) {
      // Allocates a plot, links it after tail and makes it the new tail in one chained assignment.
      INTERNAL_PLOT* p = tail = tail->next = xx_new_plot(m.get(), nullptr, __FILE__, __LINE__);
      // Bit 0x01 is always set; 0x08, 0x10 and 0x40 are each set with even chance.
      p->flags = uint8_t(0x01 | r(0, 1) * 0x08 | r(0, 1) * 0x10 | r(0, 1) * 0x40);
      p->id = r(0, 1) ? r(INT64_MIN, INT64_MAX) : 0;
      int64_t* base = r(0, 1) ? new_plot_base(m.get(), p, nullptr) : nullptr;
      // The description sets 0x40 exactly when the id is nonzero, whatever was drawn; for example,
      // flags 0x41 with id 0 are described as 1, matching the id-0 case in BytesAndRefusals where
      // the bit is dropped.
      desc += "plot " + std::to_string(p->id ? p->flags | 0x40 : p->flags & ~0x40) + " " + std::to_string(p->id);
      // Each coordinate spans the full uint16_t range and is written into p->c while being
      // described.
      for (int i = 0; i < dim; ++i) desc += " " + std::to_string(p->c[i] = uint16_t(r(0, 65535)));
      if (base) {
        desc += " b";
        for (int i = 0; i < dim; ++i) desc += " " + std::to_string(base[i] = r(INT64_MIN, INT64_MAX));
      }
      // Zero fields leaves p->fields untouched and adds no " f" to the description.
      if (const int nf = int(r(0, 3))) {
        p->fields = xx_new_fields(nf, nullptr, __FILE__, __LINE__);
        desc += " f";
        for (int f = 0; f < nf; ++f) {
          const int t = kTypes[r(0, 8)];
          desc += " " + std::to_string(t) + " " + set_field(&p->fields[f], t, rng);
        }
      }
      desc += "\n";
    }
    int n = 0, zn = 0;
    // The same code buffer is both compressed and decoded, so the model is checked against the
    // compressed bytes and the C++ round trip in one pass.
    uint8_t* code = internal2code(&n, m.get(), head.next);
    uint8_t* z = pp_compress(&zn, code, n);
    int err;
    INTERNAL_PLOT* back = code2internal(m.get(), reinterpret_cast<PRIMITIVE_PLOT*>(code), n, nullptr, &err);
    EXPECT_EQ(code_hex(m.get(), back), hex(code, n)) << "decoded and coded again";
    // The model receives "code <dim> <hex>", the plot descriptions, and "end" for every case; it
    // is expected to print the descriptions back followed by the code and compressed hex.
    input += "code " + std::to_string(dim) + " " + hex(code, n) + "\n" + desc + "end\n";
    want += desc + hex(code, n) + " " + hex(z, zn) + "\n";
    for (uint8_t* b : {code, z}) d_f_ree(b);
    free_internal_plot_list(back);
    free_internal_plot_list(head.next);
  }
  tqtest::TempDir dir;
  tqtest::write_file(dir.file("cases"), input);
  // The model is run once over all 60 cases, and its whole output must equal want.
  EXPECT_EQ(mxtest::run_python("pp_model.py", {}, dir.file("cases")), want);
}

TEST(PointFields, Operations) {
  TestMatrix m({{1 << 20, 1, 8}, {1 << 20, 1, 8}});
  struct Case {
    // diff_fields is called as diff_fields(b, a), and add-diff adds that result to a field by
    // field; the case's want column is ignored there and b is expected instead.
    const char* op;  // merge or diff of a and b; "add-diff": add(a, diff(a, b)) must give b
    std::string a, b, want;
  } cases[] = {
      {"merge", "310000000000000001 10 207800", "310000000000000002 310000000000000003 207800 10 22",
       "310000000000000003 310000000000000003 207800 10 22"},
      {"merge", "10", "20616200", "20616200"},
      {"merge", "2061626300", "2061626300", "2061626300"},
      {"merge", "2061626300", "2061626400", "22"},
      {"merge", "32000000000000000a0000000000000001", "3200000000000000140000000000000003", "3200000000000000110000000000000004"},
      {"merge", "3200000000000000070000000000000000", "3200000000000000090000000000000000", "3200000000000000000000000000000000"},
      {"merge", "33fffffffffffffffe", "3300000000000000ff", "3300000000000000ff"},
      {"merge", "34fffffffffffffffe", "3400000000000000ff", "34fffffffffffffffe"},
      {"merge", "40102030400000000000000001", "40302010000000000000000003", "40282018100000000000000004"},
      {"merge", "40102030400000000000000001", "40302010000000000000000000", "40102030400000000000000001"},
      // Weights that cancel: per byte (a * 1 + b * (2^32 - 1)) / 2, kept to its low 8 bits.
      {"merge", "40102030400000000000000001", "4030201000ffffffffffffffff", "40f0001020" "0000000000000000"},
      {"diff", "2061626300", "2061626300", "21"},
      {"diff", "2061626300", "22", "22"},
      {"diff", "31000000000000000a", "31000000000000000b3100000000000000ff", "31000000000000000b3100000000000000ff"},
      {"add-diff", "2061626300", "2061626400", ""},
      {"add-diff", "22", "2061626400", ""},
      {"add-diff", "2061626300", "22", ""},
      {"add-diff", "2061626300", "2061626300", ""},
      {"add-diff", "310000000000000005", "310000000000000009", ""},
      {"add-diff", "320000000000000005000000000000000a", "3200000000000000090000000000000003", ""},
      {"add-diff", "330000000000000005", "33fffffffffffffff9", ""},
      {"add-diff", "340000000000000005", "340000000000000009", ""},
      {"add-diff", "40010203040000000000000001", "40050607080000000000000002", ""},
  };
  for (const Case& c : cases) {
    IP_FIELD *a = fields(m.get(), c.a), *b = fields(m.get(), c.b), *r;
    uint8_t flags = 0;
    int err;
    // Passing want through unhex and hex strips the spaces written in the cases, and an empty want
    // stays empty.
    std::string want = unhex(c.want).empty() ? "" : mxtest::hex(unhex(c.want));
    if (std::string(c.op) == "merge") {
      // Merged values are weighted by their counts: 0x32 (10, 1) with (20, 3) gives (70 / 4 = 17,
      // 4); rgba 10 20 30 40 (1) with 30 20 10 00 (3) gives 28 20 18 10 (4); zero total weight
      // gives zero.
      r = merge_fields(&flags, a, b, &err);
      // Every merge case must report flags 0x08, whatever the field kinds.
      EXPECT_EQ(flags, 0x08) << c.a;
    } else {
      r = diff_fields(b, a, &err);
      if (std::string(c.op) == "add-diff") {
        IP_FIELD* d = r;
        // A fresh array sized like d receives a + d for each field, through each type's own add
        // function.
        r = xx_new_fields(fields_count(d), nullptr, __FILE__, __LINE__);
        for (int i = 0; i < fields_count(d); ++i) EXPECT_EQ(fd_row(d[i].type)->add(&r[i], &a[i], &d[i], nullptr), PP_OK);
        free_fields(d);
        want = mxtest::hex(unhex(c.b));
      }
    }
    EXPECT_EQ(err, PP_OK);
    EXPECT_EQ(fields_hex(r), want) << c.op << " " << c.a << " " << c.b;
    // a, b and the result are each freed once per case, including the arrays built in the add-diff
    // path.
    for (IP_FIELD* f : {a, b, r}) free_fields(f);
  }
  // Fields of two kinds at one position: the line, then the refusal.
  IP_FIELD *a = fields(m.get(), "310000000000000001"), *b = fields(m.get(), "20616200");
  uint8_t flags = 0;
  int err;
  // stdout is captured because a kind clash prints one "MF" line per refused call, naming the two
  // type bytes in the order the expected string shows.
  testing::internal::CaptureStdout();
  EXPECT_EQ(merge_fields(&flags, a, b, &err), nullptr);
  EXPECT_EQ(err, PP_FIELD_KIND);
  EXPECT_EQ(diff_fields(b, a, &err), nullptr);
  EXPECT_EQ(err, PP_FIELD_KIND);
  // Flushing before the capture is read makes sure output still buffered by printf is included.
  fflush(stdout);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "MF 20 31\nMF 31 20\n");
  free_fields(a);
  free_fields(b);
}

TEST(PointFields, SizesInitialAndLongTexts) {
  TestMatrix m({{1 << 20, 1, 8}, {1 << 20, 1, 8}});
  // The first field, the text "ab", has size 3 (two characters and the NUL); 0x32 has size 16 (two
  // 8-byte values); rgba has size 12 (four bytes and an 8-byte count); 0x10 has size 0.
  IP_FIELD* f = fields(m.get(), "206162003200000000000000010000000000000002 40000000000000000000000000 10");
  std::vector<int> sizes;
  for (int i = 0; i < 4; ++i) sizes.push_back(fd_row(f[i].type)->size(&f[i]));
  EXPECT_EQ(sizes, (std::vector<int>{3, 16, 12, 0}));
  free_fields(f);

  FD_OPT opt{};
  opt.i = FD_INT_OPT{{nullptr, 0, 0, 0, FD_INT_ADD, nullptr}, FD_IT_INT, 0.5, 10, 0};
  IP_FIELD t[1] = {};
  EXPECT_EQ(fd_initial_int(t, _l_string_1(std_cm, "7"), &opt, 1), 0);
  // The comma expression sets t[0].len to 1 before fields_hex reads the array.
  EXPECT_EQ(fields_hex((t[0].len = 1, t)), "31000000000000000d");
  // Each initial call allocates a value block, which must be released before t is reused.
  d_f_ree(t[0].d.p);
  opt.rgba = FD_RGBA_OPT{{nullptr, 0, 0, 0, FD_RGBA, nullptr}, 3};
  // The text 0x11223344 becomes the four rgba bytes 11 22 33 44, and the count 3 comes from the
  // option's last member.
  EXPECT_EQ(fd_initial_rgba(t, _l_string_1(std_cm, "0x11223344"), &opt, 1), 0);
  EXPECT_EQ(fields_hex(t), "40112233440000000000000003");
  d_f_ree(t[0].d.p);
  // A string column: a text or a value's print is the value; nil, or no text, erases.
  opt.str = FD_STR_OPT{{nullptr, 0, 0, 0, FD_STRING, nullptr}, nullptr, utf8_cm};
  GcFrame frame("string initial");
  const struct {
    void* data;
    int flag;
    const char* hex;
  } strings[] = {
      {_l_string_1(std_cm, "ab"), 1, "20616200"}, {nullptr, 1, "22"},
      {n_get_string("ab"), 0, "20616200"},       {get_integer(7, nullptr), 0, "203700"},
      {nullptr, 0, "22"},
  };
  for (const auto& c : strings) {
    // t[0] is reset and its length set to 1 before each case, so a pointer from the previous case
    // is never reused.
    t[0] = IP_FIELD{};
    t[0].len = 1;
    EXPECT_EQ(fd_initial_str(t, c.data, &opt, c.flag), 0) << c.hex;
    EXPECT_EQ(fields_hex(t), c.hex);
    // The erasing cases, which code as "22", may leave d.p null, so only a set pointer is
    // released.
    if (t[0].d.p) d_f_ree(t[0].d.p);
  }

  // The 5000-byte text is far larger than the 64-byte buffer in fields_hex, so it is checked
  // through the whole list's code instead.
  const std::string code = "0100 0000 0000 20" + mxtest::hex(std::string(5000, 'x')) + "00 00 00";
  SIMPLE_ALLOC_T sat;
  smp_init(&sat);
  int err;
  // Decoding uses the simple allocator sat, which is released by free_smp at the end of the test.
  INTERNAL_PLOT* l = from_hex(m.get(), code, &err, &sat);
  EXPECT_EQ(code_hex(m.get(), l), mxtest::hex(unhex(code)));
  free_smp(&sat);
}

// A list of plots at these coordinates, without fields.
INTERNAL_PLOT* plots(const MATRIX* m, const std::vector<std::vector<int>>& cs) {
  INTERNAL_PLOT* l = nullptr;
  // Walking the coordinates backwards and prepending each new plot leaves the list in the same
  // order as cs.
  for (auto it = cs.rbegin(); it != cs.rend(); ++it) {
    INTERNAL_PLOT* p = xx_new_plot(m, nullptr, __FILE__, __LINE__);
    // Only as many axes as the inner vector holds are set.
    for (size_t i = 0; i < it->size(); ++i) p->c[i] = uint16_t((*it)[i]);
    p->flags = PLOT_MADE;
    p->next = l;
    l = p;
  }
  return l;
}
std::string coords(const MATRIX* m, const INTERNAL_PLOT* l) {
  std::string s;
  for (; l; l = l->next) {
    // One line per plot with its coordinates separated by spaces, the same layout the model prints
    // for an "order" case.
    for (int i = 0; i < m->p.dim; ++i) s += std::to_string(l->c[i]) + (i + 1 < m->p.dim ? " " : "\n");
  }
  return s;
}

TEST(Plots, OrderPositionsAndMoves) {
  TestMatrix small({{1 << 20, 1, 2}, {1 << 20, 1, 2}});
  const uint16_t a[] = {1, 2}, b[] = {2, 1};
  // On two 2-bit axes, {1, 2} sorts before {2, 1}.
  EXPECT_EQ(cmp_plot(small.get(), a, b), -1);
  // Sorting an empty list gives an empty list.
  EXPECT_EQ(sort_plot(small.get(), nullptr), nullptr);

  TestMatrix m({{1 << 20, 1, 8}, {1 << 20, 1, 8}});
  const int64_t fine[] = {0, 5, 9}, coarse[] = {1, 5, 9};
  INTERNAL_PLOT *p = make_plot(m.get(), 1, fine, nullptr), *q = make_plot(m.get(), 1, coarse, nullptr);
  int64_t back[4] = {0, 0, 0, -1};  // the last: one past the axes, left alone
  get_plot_crd(back, m.get(), p, 1);
  // At level 1, both plots have the cell 0002 0004, which is 5 and 9 halved; only p, made from
  // fine, codes with an extra flag and value.
  EXPECT_EQ(code_hex(m.get(), p) + " " + code_hex(m.get(), q),
            "2100000200040000000000000001000000000000000100" "00 0100000200040000");
  EXPECT_EQ(std::vector<int64_t>(back, back + 4), (std::vector<int64_t>{1, 5, 9, -1}));
  // Into the level-0 node at the origin the offset becomes part of the cell; the node
  // beside it (x 256 and up) holds neither plot.
  const int64_t under[] = {0, 0, 0}, beside[] = {0, 256, 0};
  p->next = q;
  // At level 0 under the origin, p's cell is 5, 9 again, while q's halved cell 2, 4 doubles to 4,
  // 8 because q carries no offset.
  INTERNAL_PLOT* moved = shift_under_plot(m.get(), p, 1, under);
  EXPECT_EQ(code_hex(m.get(), moved), "010000050009" "00" "010000040008" "00" "00");
  EXPECT_EQ(shift_under_plot(m.get(), p, 1, beside), nullptr);
  free_internal_plot_list(moved);
  free_internal_plot_list(p);

  // Against the model's key: three axes (a key of 16 bits) and five of 16 bits each (too
  // long for one 64-bit key).
  std::mt19937_64 rng(5);
  // 8 + 3 + 5 = 16 key bits in the first setup; 5 × 16 = 80 bits in the second.
  for (const std::vector<int>& bs : {std::vector<int>{8, 3, 5}, std::vector<int>{16, 16, 16, 16, 16}}) {
    std::vector<Axis> axes;
    std::string input = "order";
    for (int b : bs) axes.push_back({1 << 20, 1, b}), input += " " + std::to_string(b);
    TestMatrix mm(axes);
    std::vector<std::vector<int>> cs(300);
    input += "\n";
    for (auto& c : cs) {
      // Each coordinate is drawn in [0, 2^b) for its axis's bit count b.
      for (int b : bs) c.push_back(int(rng() % (1u << b)));
      for (int v : c) input += std::to_string(v) + " ";
      input += "\n";
    }
    INTERNAL_PLOT* sorted = sort_plot(mm.get(), plots(mm.get(), cs));
    tqtest::TempDir dir;
    tqtest::write_file(dir.file("cases"), input + "end\n");
    // The C++ sort order must match the model's line for line over all 300 plots.
    EXPECT_EQ(coords(mm.get(), sorted), mxtest::run_python("pp_model.py", {}, dir.file("cases")));
    free_internal_plot_list(sorted);
  }
}

// What add_diff gives back: cell, base, id and fields of each plot, in order.
std::string rows(const MATRIX* m, const INTERNAL_PLOT* l) {
  std::string s;
  for (; l; l = l->next) {
    // Each plot is copied on its own, with next cleared and the group and merged flags masked off,
    // so only its cell, base, id and fields are coded and compared.
    INTERNAL_PLOT one = *l;
    one.next = nullptr;
    one.flags &= ~(PLOT_GROUP | PLOT_MERGED);
    s += code_hex(m, &one) + "\n";
  }
  return s;
}

// Four children of the node (1, 0, 0): each child's plots come back from the parent's
// list and the child's difference list.
TEST(Plots, LevelDifferenceRoundTrip) {
  TestMatrix m({{64, 1, 3}, {64, 1, 3}});
  std::mt19937_64 rng(11);
  for (int round = 0; round < 20; ++round) {
    // The child offsets are 0 or 8 on the last two positions, one value per child.
    const int64_t kids[4][3] = {{0, 0, 0}, {0, 8, 0}, {0, 0, 8}, {0, 8, 8}};
    INTERNAL_PLOT *parent = nullptr, *child[4], *diff[4];
    for (int k = 0; k < 4; ++k) {
      std::string code;
      for (int n = int(rng() % 6); n > 0; --n) {
        const char* texts[] = {"2061626300", "2061626400", "22"};
        // Cells are single digits 0..7; 10 + rng() % 80 always has two digits, so each value fills
        // exactly 16 hex digits; the count of the 0x32 field is 1..9. Two plots may share a cell.
        code += "4100 000" + std::to_string(rng() % 8) + " 000" + std::to_string(rng() % 8) + " 00000000000000" +
                std::to_string(10 + rng() % 80) + " 3100000000000000" + std::to_string(10 + rng() % 80) + " " +
                texts[rng() % 3] + " 3200000000000000" + std::to_string(10 + rng() % 80) + " 000000000000000" +
                std::to_string(1 + rng() % 9) + " 00";
      }
      int err;
      // Each child list is sorted before diff_pp, which returns the parent-level list and writes
      // the child's difference list into diff[k].
      child[k] = sort_plot(m.get(), from_hex(m.get(), code + "00", &err));
      INTERNAL_PLOT* up = diff_pp(m.get(), &diff[k], child[k], &err);
      ASSERT_EQ(err, PP_OK);
      // Each child's parent-level plots are inserted into parent at that child's offset, and each
      // insertion must succeed.
      parent = shift_insert_plot(m.get(), parent, up, kids[k], &err);
      ASSERT_EQ(err, PP_OK);
    }
    check_internal_plot(m.get(), parent, "parent");
    for (int k = 0; k < 4; ++k) {
      int err;
      // The parent list together with one child's differences and offset must rebuild that child's
      // plots exactly.
      INTERNAL_PLOT* back = add_diff(m.get(), parent, diff[k], kids[k], nullptr, &err);
      EXPECT_EQ(rows(m.get(), back), rows(m.get(), child[k])) << "child " << k;
      for (INTERNAL_PLOT* l : {back, child[k], diff[k]}) free_internal_plot_list(l);
    }
    free_internal_plot_list(parent);
  }
  // The same child's run of two plots a second time would interleave with the first.
  int err;
  INTERNAL_PLOT* twice = from_hex(m.get(), "0100 0000 0000 00 0100 0003 0003 00 00", &err);
  INTERNAL_PLOT* again = copy_internal_plot(m.get(), twice);
  const int64_t origin[] = {0, 0, 0};
  // Inserting a copy of the same run at the same origin is refused with PP_PLOT_ORDER; the list
  // comes back as it was, still with two plots.
  EXPECT_EQ(shift_insert_plot(m.get(), twice, again, origin, &err), twice);
  EXPECT_EQ(err, PP_PLOT_ORDER);
  EXPECT_EQ(get_internal_plot_len(twice), 2);
  free_internal_plot_list(again);
  free_internal_plot_list(twice);

  // Averaged fields of one parent cell: 10 (weight 1) and 30 (weight 3) merge into 25
  // (weight 4); the differences are -15 and 5, and the rebuild gives 10 and 30 again. The
  // merge, the difference and the rebuild leave no block behind.
  const std::string two = "4100 0002 0004 000000000000000b 32 000000000000000a 0000000000000001 00"
                          "4100 0003 0005 000000000000000c 32 000000000000001e 0000000000000003 00 00";
  // heap_growth reports nothing when the block runs without leaving any allocation behind.
  EXPECT_EQ(tqtest::heap_growth([&] {
              INTERNAL_PLOT* kid = from_hex(m.get(), two, &err);
              INTERNAL_PLOT* avg_diff = nullptr;
              INTERNAL_PLOT* avg_up = diff_pp(m.get(), &avg_diff, kid, &err);
              ASSERT_EQ(err, PP_OK);
              // Child cells 2, 4 and 3, 5 both halve to the parent cell 1, 2; the merged value is
              // (10 × 1 + 30 × 3) / 4 = 25 with weight 4, and the first id, 0b, is kept.
              EXPECT_EQ(rows(m.get(), avg_up), "4100" "0001" "0002" "000000000000000b" "32" "0000000000000019"
                                               "0000000000000004" "00" "00\n");
              EXPECT_EQ(rows(m.get(), avg_diff),
                        "4100" "0000" "0000" "000000000000000b" "32" "fffffffffffffff1" "0000000000000001" "00" "00\n"
                        "4100" "0001" "0001" "000000000000000c" "32" "0000000000000005" "0000000000000003" "00" "00\n");
              INTERNAL_PLOT* rebuilt = add_diff(m.get(), avg_up, avg_diff, origin, nullptr, &err);
              EXPECT_EQ(rows(m.get(), rebuilt), rows(m.get(), kid));
              for (INTERNAL_PLOT* l : {kid, avg_up, avg_diff, rebuilt}) free_internal_plot_list(l);
            }),
            "");
}

// A point-list block on a node of its own, far from the matrix's edge.
struct PpBlock {
  // m, dc and channel are declared before node and b, so they are already built when the
  // constructor body points node at them.
  explicit PpBlock(std::vector<Axis> axes) : m(axes) {
    node.matrix = m.get();
    node.dim_code = dc;
    node.channel = channel;
    MX_SB_NEW owner{m.get(), &node, 0};
    PP_SB_NEW param{nullptr, 0, 0};
    // The block is created for node inside this matrix, and freed by the destructor.
    b = pp_new_sb(&owner, &param);
  }
  ~PpBlock() { pp_free_sb(b); }
  PP_STRUCT_BLOCK* pp() { return reinterpret_cast<PP_STRUCT_BLOCK*>(b); }
  TestMatrix m;
  int64_t dc[3] = {0, 0, 0};
  MATRIX_CHANNEL channel[1] = {};
  MATRIX_NODE node{};
  MX_STRUCT_BLOCK* b;
};

TEST(PointListBlock, Operations) {
  PpBlock k({{1 << 20, 1, 8}, {1 << 20, 1, 8}});
  std::vector<int> results;
  // The five commands return -1, -2, -2, -2 and 0, in that order.
  for (int cmd : {2, 0, 11, -1, 4}) results.push_back(pp_operation(cmd, k.b, nullptr));
  EXPECT_EQ(results, (std::vector<int>{-1, -2, -2, -2, 0}));
  MATRIX_ALLOC_BLOCK_PARAM* d = pp_struct2block(k.b);
  // An empty block codes to the single end byte 00, with block type 13.
  EXPECT_EQ(hex(static_cast<uint8_t*>(d->block), d->size) + " " + std::to_string(d->h.type), "00 13");
  mxt_free_block(&mx_type_block, d);

  // 4096 plots in the first quadrant are allowed; one more divides the node.
  std::string code;
  for (int i = 0; i < 4097; ++i) {
    // Each plot is 7 bytes: the flag byte, then two 16-bit coordinates, i % 128 and i / 128 % 128,
    // then its end byte. For i up to 4096, both coordinates stay below 128.
    const uint8_t c[] = {1, 0, 0, uint8_t(i % 128), 0, uint8_t(i / 128 % 128), 0};
    code += hex(c, 7);
  }
  MATRIX_ALLOC_BLOCK_PARAM in{{0, MXT_BLOCK, 0}, 0, nullptr};
  std::string bytes = unhex(code + "00");
  in.block = bytes.data();
  in.size = int(bytes.size());
  ASSERT_EQ(pp_block2struct(k.b, &in), 0);
  // With 4097 plots, division is reported (1).
  EXPECT_EQ(pp_operation(PPC_DIVIDE, k.b, nullptr), 1);
  // Dropping the first 14 hex digits removes plot i = 0, leaving 4096 plots, which do not divide.
  bytes = unhex(code.substr(14) + "00");
  in.block = bytes.data();
  in.size = int(bytes.size());
  ASSERT_EQ(pp_block2struct(k.b, &in), 0);
  EXPECT_EQ(pp_operation(PPC_DIVIDE, k.b, nullptr), 0);
  // A 3-byte block cuts the first plot; the refusal leaves the 4096 plots decoded before in place.
  in.size = 3;  // cut: refused, the list kept
  EXPECT_EQ(pp_block2struct(k.b, &in), -1);
  EXPECT_EQ(get_internal_plot_len(k.pp()->plot), 4096);

  // The cell array holds each plot in its cell; refilled after a plot moved, its old cell
  // is empty.
  EXPECT_EQ(pp_operation(PPC_CELLS, k.b, nullptr), 0);
  INTERNAL_PLOT* first = k.pp()->plot;
  // The first plot is now i = 1, at cell (1, 0), so it sits in ary[1].
  EXPECT_EQ(k.pp()->ary[1], first);
  // Moving the plot to x 200 shows that PPC_CELLS rebuilds the array from the current coordinates.
  first->c[0] = 200;
  pp_operation(PPC_CELLS, k.b, nullptr);
  EXPECT_EQ(k.pp()->ary[1], nullptr);
  EXPECT_EQ(k.pp()->ary[200], first);
  // PPC_FREE_CELLS releases the cell array built by PPC_CELLS.
  pp_operation(PPC_FREE_CELLS, k.b, nullptr);
}

TEST(PointListBlock, DensityIsTheNearestPlot) {
  PpBlock k({{1 << 20, 1, 8}, {1 << 20, 1, 8}});
  std::mt19937_64 rng(3);
  // In the fixed list, (0, 0) and (0, 3) are each other's nearest plots at distance 3, and (5, 5)
  // is nearest to (0, 3) at 7.
  std::vector<std::vector<std::vector<int>>> lists = {{{0, 0}, {0, 3}, {5, 5}}};
  for (int n = 0; n < 30; ++n) {
    lists.emplace_back();
    // Each random list has 2 to 61 plots on a 256 × 256 grid, so every plot has at least one
    // neighbour.
    for (int i = int(rng() % 60) + 2; i > 0; --i) lists.back().push_back({int(rng() % 256), int(rng() % 256)});
  }
  for (const auto& cs : lists) {
    INTERNAL_PLOT* l = sort_plot(k.m.get(), plots(k.m.get(), cs));
    // The sorted list l is handed to the block, and l is then read back after PPC_DENSITY has set
    // each plot's min_direction.
    pp_operation(PPC_REPLACE, k.b, l);
    pp_operation(PPC_DENSITY, k.b, nullptr);
    std::string got, want;
    for (INTERNAL_PLOT* p = l; p; p = p->next) {
      int best = -1;
      // Checks every other plot with get_distance and keeps the smallest distance; a second plot
      // in the same cell counts as a neighbour.
      for (INTERNAL_PLOT* q = l; q; q = q->next)
        if (q != p && (best < 0 || get_distance(k.m.get(), p, q) < best)) best = get_distance(k.m.get(), p, q);
      got += std::to_string(p->min_direction) + " ";
      want += std::to_string(best) + " ";
    }
    EXPECT_EQ(got, want);
    if (cs.size() == 3) {
      EXPECT_EQ(got, "3 3 7 ");
    }
  }
  // A copy of the block measures the list it decodes later; the encoding, the copy and the
  // decoding leave no block behind.
  pp_operation(PPC_REPLACE, k.b, sort_plot(k.m.get(), plots(k.m.get(), lists[0])));
  std::string got;
  EXPECT_EQ(tqtest::heap_growth([&] {
              MATRIX_ALLOC_BLOCK_PARAM* d = pp_struct2block(k.b);
              MX_STRUCT_BLOCK* copy = pp_copy_sb(k.b);
              // The copy receives the coded block of the original, and its decoded plots must
              // carry the same distances as the original list.
              EXPECT_EQ(pp_block2struct(copy, d), 0);
              got.clear();
              for (INTERNAL_PLOT* p = reinterpret_cast<PP_STRUCT_BLOCK*>(copy)->plot; p; p = p->next)
                got += std::to_string(p->min_direction) + " ";
              mxt_free_block(&mx_type_block, d);
              pp_free_sb(copy);
            }),
            "");
  EXPECT_EQ(got, "3 3 7 ");
}

}  // namespace
