#include "pdftext/content.h"

#include <fmt/format.h>

#include <vector>

#include "pdftext/lexer.h"

namespace pdftext {
namespace {

struct Operand {
  Tok kind;
  uint32_t begin;  // value in the string buffer, for strings and names only
  uint32_t end;
};

errors::Status Fail(std::string_view why) {
  return errors::Fail(fmt::format("content stream: {}", why));
}

}  // namespace

errors::Status AppendPageText(std::string_view content, FontResolver& fonts, std::string& out,
                              Budget& budget) {
  Lexer lx(content);
  std::string buf;                // values of the pending operands
  std::vector<Operand> operands;  // pending operands, arrays and dictionaries flattened
  std::vector<Tok> open;          // the arrays and dictionaries not yet closed
  int top_level = 0;              // pending operands outside any array or dictionary
  const Decoder* decoder = &Decoder::PassThrough();

  auto value = [&](const Operand& o) {
    return std::string_view(buf).substr(o.begin, o.end - o.begin);
  };
  auto push = [&](Tok kind) {
    operands.push_back(
        {kind, static_cast<uint32_t>(lx.value_begin()), static_cast<uint32_t>(lx.value_end())});
    if (open.empty()) ++top_level;
  };

  for (;;) {
    if (!budget.Tick()) return budget.status();
    if (operands.size() > budget.limits().operands) {
      budget.Fail(
          fmt::format("more than {} operands before one operator", budget.limits().operands));
      return budget.status();
    }
    const Tok t = lx.Next(buf);
    switch (t) {
      case Tok::kEnd:
        return {};
      case Tok::kError:
        return Fail(lx.error());
      case Tok::kNumber:
      case Tok::kString:
      case Tok::kName:
        push(t);
        break;
      case Tok::kArrayOpen:
      case Tok::kDictOpen:
        operands.push_back({t, 0, 0});
        open.push_back(t);
        break;
      case Tok::kArrayClose:
      case Tok::kDictClose: {
        const Tok opener = t == Tok::kArrayClose ? Tok::kArrayOpen : Tok::kDictOpen;
        if (open.empty() || open.back() != opener) {
          return Fail(t == Tok::kArrayClose ? "unexpected ']'" : "unexpected '>>'");
        }
        open.pop_back();
        push(t);
        break;
      }
      case Tok::kBraceOpen:
      case Tok::kBraceClose:
        return Fail(t == Tok::kBraceOpen ? "unexpected '{'" : "unexpected '}'");
      case Tok::kKeyword: {
        const std::string_view op = lx.text();
        if (op == "true" || op == "false" || op == "null") {
          push(t);
          break;
        }
        if (!open.empty())
          return Fail(fmt::format("operator {} inside an array or dictionary", op));
        if (op == "Tj" || op == "'") {
          if (top_level != 1 || operands.size() != 1 || operands[0].kind != Tok::kString) {
            return Fail(fmt::format("{} needs one string operand", op));
          }
          decoder->Append(value(operands[0]), out, budget);
        } else if (op == "TJ") {
          if (top_level != 1 || operands.front().kind != Tok::kArrayOpen) {
            return Fail("TJ needs one array operand");
          }
          for (size_t i = 1; i + 1 < operands.size(); ++i) {
            if (operands[i].kind == Tok::kString) {
              decoder->Append(value(operands[i]), out, budget);
            } else if (operands[i].kind != Tok::kNumber) {
              return Fail("TJ array holds something other than strings and numbers");
            }
          }
        } else if (op == "T*") {
          decoder->Append("\n", out, budget);
        } else if (op == "Tf") {
          if (top_level != 2 || operands.size() != 2 || operands[0].kind != Tok::kName ||
              operands[1].kind != Tok::kNumber) {
            return Fail("Tf needs a font name and a size");
          }
          auto found = fonts.Find(value(operands[0]));
          if (!found) {
            if (!budget.ok()) return budget.status();
            return std::unexpected(std::move(found.error()));
          }
          decoder = *found ? *found : &Decoder::PassThrough();
        } else if (op == "\"") {
          return Fail("the \" operator is not supported");
        } else if (op == "ID") {
          if (!lx.SkipInlineImageData()) return Fail("inline image without EI");
        }
        if (!budget.ok()) return budget.status();
        operands.clear();
        buf.clear();
        top_level = 0;
        break;
      }
    }
  }
}

}  // namespace pdftext
