#pragma once

// An .xlsx workbook read back as a spreadsheet would: the zip archive unpacked with zlib, each
// sheet's cells with their value, their kind and their number format. Enough of the format for
// the files the program writes (the n-th sheet in xl/worksheets/sheet{n}.xml), nothing more.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace stand::testing {

struct XlsxCell {
  std::string value;   // the text of a string, the number as written for a number
  std::string kind;    // "n" for a number, "s" for a string
  std::string format;  // the number format's code: "0.000", "dd.mm.yyyy hh:mm:ss"; "General" when none
};

struct XlsxSheet {
  std::string name;
  std::map<std::string, XlsxCell> cells;  // by reference, "B2"
  int rows = 0;                           // the highest row number with a cell

  // The cell at `reference`, or an empty one with kind "" when none is there.
  XlsxCell at(const std::string& reference) const {
    const auto found = cells.find(reference);
    return found == cells.end() ? XlsxCell{} : found->second;
  }
};

namespace xlsx_detail {

inline std::uint32_t little(std::string_view bytes, std::size_t at, int size) {
  std::uint32_t value = 0;
  for (int i = size - 1; i >= 0; --i) value = value << 8 | static_cast<unsigned char>(bytes.at(at + i));
  return value;
}

// Every member of the archive by name, through its central directory.
inline std::map<std::string, std::string> unzip(std::string_view archive) {
  std::map<std::string, std::string> members;
  const std::size_t end = archive.rfind(std::string_view("PK\x05\x06", 4));
  if (end == std::string_view::npos) {
    ADD_FAILURE() << "not a zip archive";
    return members;
  }
  const std::size_t count = little(archive, end + 10, 2);
  std::size_t entry = little(archive, end + 16, 4);
  for (std::size_t i = 0; i < count; ++i) {
    const auto method = little(archive, entry + 10, 2);
    const std::size_t packed = little(archive, entry + 20, 4);
    const std::size_t size = little(archive, entry + 24, 4);
    const std::size_t name_length = little(archive, entry + 28, 2);
    const std::size_t extra = little(archive, entry + 30, 2);
    const std::size_t comment = little(archive, entry + 32, 2);
    const std::size_t local = little(archive, entry + 42, 4);
    const std::string name(archive.substr(entry + 46, name_length));
    const std::size_t data = local + 30 + little(archive, local + 26, 2) + little(archive, local + 28, 2);
    std::string content(size, '\0');
    if (method == 0) {
      content = archive.substr(data, size);
    } else {
      z_stream stream{};
      inflateInit2(&stream, -MAX_WBITS);  // raw deflate, as zip stores it
      stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(archive.data() + data));
      stream.avail_in = static_cast<uInt>(packed);
      stream.next_out = reinterpret_cast<Bytef*>(content.data());
      stream.avail_out = static_cast<uInt>(size);
      EXPECT_EQ(inflate(&stream, Z_FINISH), Z_STREAM_END) << name;
      inflateEnd(&stream);
    }
    members[name] = std::move(content);
    entry += 46 + name_length + extra + comment;
  }
  return members;
}

inline std::string unescaped(std::string_view text) {
  static const std::pair<std::string_view, char> ENTITIES[] = {
      {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    bool replaced = false;
    for (const auto& [entity, c] : ENTITIES) {
      if (text.substr(i, entity.size()) == entity) {
        out += c;
        i += entity.size();
        replaced = true;
        break;
      }
    }
    if (!replaced) out += text[i++];
  }
  return out;
}

// The value of `name="..."` inside one tag.
inline std::string attribute(std::string_view tag, std::string_view name) {
  const std::string key = " " + std::string(name) + "=\"";
  const auto start = tag.find(key);
  if (start == std::string_view::npos) return {};
  const auto from = start + key.size();
  return std::string(tag.substr(from, tag.find('"', from) - from));
}

// Each element `<{name} ...>...</{name}>` or `<{name} .../>` in order: its opening tag and its inside.
inline std::vector<std::pair<std::string_view, std::string_view>> elements(std::string_view xml,
                                                                           std::string_view name) {
  std::vector<std::pair<std::string_view, std::string_view>> found;
  const std::string open = "<" + std::string(name);
  const std::string close = "</" + std::string(name) + ">";
  for (std::size_t at = xml.find(open); at != std::string_view::npos; at = xml.find(open, at + 1)) {
    const char after = xml.at(at + open.size());
    if (after != ' ' && after != '>' && after != '/') continue;  // <cols> is no <c>
    const auto tag_end = xml.find('>', at);
    const std::string_view tag = xml.substr(at, tag_end - at + 1);
    if (tag.ends_with("/>")) {
      found.emplace_back(tag, std::string_view());
      continue;
    }
    const auto end = xml.find(close, tag_end);
    found.emplace_back(tag, xml.substr(tag_end + 1, end - tag_end - 1));
  }
  return found;
}

// The text of every <t> inside, joined: a string cell or a shared string.
inline std::string texts(std::string_view inside) {
  std::string text;
  for (const auto& [tag, t] : elements(inside, "t")) text += unescaped(t);
  return text;
}

inline std::map<int, std::string> formats_by_style(const std::string& styles) {
  std::map<int, std::string> codes = {{0, "General"}};
  for (const auto& [tag, inside] : elements(styles, "numFmt"))
    codes[std::stoi(attribute(tag, "numFmtId"))] = unescaped(attribute(tag, "formatCode"));
  std::map<int, std::string> by_style;
  const auto cell_styles = elements(styles, "cellXfs");
  if (cell_styles.empty()) return by_style;
  int index = 0;
  for (const auto& [tag, inside] : elements(cell_styles[0].second, "xf")) {
    const int id = std::stoi(attribute(tag, "numFmtId"));
    by_style[index++] = codes.contains(id) ? codes[id] : "builtin " + std::to_string(id);
  }
  return by_style;
}

}  // namespace xlsx_detail

inline std::vector<XlsxSheet> read_xlsx(std::string_view bytes) {
  using namespace xlsx_detail;
  const auto members = unzip(bytes);
  const auto member = [&members](const std::string& name) {
    const auto found = members.find(name);
    return found == members.end() ? std::string() : found->second;
  };
  // Named, so that the views `elements` gives into them live through each loop.
  const std::string shared_xml = member("xl/sharedStrings.xml");
  const std::string workbook_xml = member("xl/workbook.xml");
  std::vector<std::string> shared;
  for (const auto& [tag, inside] : elements(shared_xml, "si")) shared.push_back(texts(inside));
  const auto formats = formats_by_style(member("xl/styles.xml"));

  std::vector<XlsxSheet> sheets;
  for (const auto& [tag, inside] : elements(workbook_xml, "sheet")) {
    XlsxSheet sheet{.name = unescaped(attribute(tag, "name"))};
    const std::string xml = member(fmt::format("xl/worksheets/sheet{}.xml", sheets.size() + 1));
    for (const auto& [cell_tag, cell_inside] : elements(xml, "c")) {
      const std::string reference = attribute(cell_tag, "r");
      const std::string type = attribute(cell_tag, "t");
      const std::string style = attribute(cell_tag, "s");
      XlsxCell cell{.kind = type.empty() || type == "n" ? "n" : "s",
                    .format = formats.at(style.empty() ? 0 : std::stoi(style))};
      const auto values = elements(cell_inside, "v");
      const std::string value = values.empty() ? std::string() : unescaped(values[0].second);
      if (type == "s") {
        cell.value = shared.at(std::stoul(value));
      } else if (type == "inlineStr") {
        cell.value = texts(cell_inside);
      } else {
        cell.value = value;
      }
      sheet.rows = std::max(sheet.rows, std::stoi(reference.substr(reference.find_first_of("0123456789"))));
      sheet.cells[reference] = cell;
    }
    sheets.push_back(std::move(sheet));
  }
  return sheets;
}

}  // namespace stand::testing
