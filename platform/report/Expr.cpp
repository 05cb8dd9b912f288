#include "platform/report/Expr.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <optional>
#include <vector>

#include "platform/Json.h"

namespace kweb {

namespace {

bool IsIdentStart(unsigned char C) { return std::isalpha(C) || C == '_' || C >= 0x80; }
bool IsIdentChar(unsigned char C) { return std::isalnum(C) || C == '_' || C == '#' || C >= 0x80; }

std::string Trimmed(std::string_view S) {
  size_t B = 0, E = S.size();
  while (B < E && std::isspace(static_cast<unsigned char>(S[B]))) ++B;
  while (E > B && std::isspace(static_cast<unsigned char>(S[E - 1]))) --E;
  return std::string(S.substr(B, E - B));
}

bool AsBool(const TReportValue& V) {
  switch (V.Kind) {
    case TReportValue::TKind::Null:
      return false;
    case TReportValue::TKind::Text:
      return SameTextA(V.S, "true") || V.AsFloat() != 0;
    default:
      return V.AsFloat() != 0;
  }
}

// ---- syntax tree -------------------------------------------------------------------

struct TNode {
  enum class TKind { Const, Field, Var, Neg, Not, Binary, Call, Aggregate, List };
  TKind Kind = TKind::Const;
  TReportValue Value;
  std::string A, B;  // Field: dataset, column; Var: name; Call/Aggregate: function, band
  std::string Op;    // Binary: the operator; Aggregate: the text of its expression
  std::vector<std::unique_ptr<TNode>> Kids;
};
using TNodePtr = std::unique_ptr<TNode>;

TNodePtr MakeNode(TNode::TKind K) {
  auto N = std::make_unique<TNode>();
  N->Kind = K;
  return N;
}

// The characters of an expression: blanks, signs, words, numbers, quoted texts and
// <...> references. It knows nothing of datasets; the parser asks the host about those.
class TLexer {
 public:
  explicit TLexer(std::string_view Text) : T(Text) {}

  size_t Pos() const { return P; }
  void Seek(size_t To) { P = To; }
  std::string_view Text() const { return T; }
  bool AtEnd() {
    Blanks();
    return P >= T.size();
  }
  unsigned char Peek() {
    Blanks();
    return P < T.size() ? static_cast<unsigned char>(T[P]) : 0;
  }
  std::string_view Rest() const { return T.substr(P); }

  void Blanks() {
    while (P < T.size() && std::isspace(static_cast<unsigned char>(T[P]))) ++P;
  }
  bool Eat(std::string_view S) {
    Blanks();
    if (T.substr(P, S.size()) == S) {
      P += S.size();
      return true;
    }
    return false;
  }
  // A word operator (and, or, div, ...) followed by a non-identifier character.
  bool EatWord(std::string_view W) {
    Blanks();
    if (P + W.size() > T.size() || !SameTextA(T.substr(P, W.size()), W)) return false;
    if (P + W.size() < T.size() && IsIdentChar(static_cast<unsigned char>(T[P + W.size()]))) return false;
    P += W.size();
    return true;
  }
  std::string Word() {
    Blanks();
    size_t S = P;
    while (P < T.size() && IsIdentChar(static_cast<unsigned char>(T[P]))) ++P;
    return std::string(T.substr(S, P - S));
  }
  bool AtNumber() {
    Blanks();
    if (P >= T.size()) return false;
    unsigned char C = static_cast<unsigned char>(T[P]);
    return std::isdigit(C) || (C == '.' && P + 1 < T.size() && std::isdigit(static_cast<unsigned char>(T[P + 1])));
  }
  // A number literal: integers stay integers, anything with a point or exponent is a float.
  TReportValue Number() {
    Blanks();
    size_t S = P;
    bool Frac = false;
    while (P < T.size() && (std::isdigit(static_cast<unsigned char>(T[P])) || T[P] == '.')) Frac |= T[P++] == '.';
    if (P < T.size() && (T[P] == 'e' || T[P] == 'E')) {
      size_t Q = P + 1;
      if (Q < T.size() && (T[Q] == '+' || T[Q] == '-')) ++Q;
      if (Q < T.size() && std::isdigit(static_cast<unsigned char>(T[Q]))) {
        Frac = true;
        P = Q;
        while (P < T.size() && std::isdigit(static_cast<unsigned char>(T[P]))) ++P;
      }
    }
    std::string_view Num = T.substr(S, P - S);
    if (!Frac) {
      int64_t I = 0;
      auto R = std::from_chars(Num.data(), Num.data() + Num.size(), I);
      if (R.ec == std::errc()) return TReportValue::FromInt(I);
    }
    double D = 0;
    std::from_chars(Num.data(), Num.data() + Num.size(), D);
    return TReportValue::FromFloat(D);
  }
  // A 'quoted text' with '' for a quote; false when it does not end.
  bool Quoted(std::string& Out) {
    Blanks();
    ++P;  // the opening quote
    while (P < T.size()) {
      if (T[P] == '\'') {
        if (P + 1 < T.size() && T[P + 1] == '\'') {
          Out += '\'';
          P += 2;
          continue;
        }
        ++P;
        return true;
      }
      Out += T[P++];
    }
    return false;
  }
  // The inside of <...>; a ">" inside a quoted column name does not end it.
  bool Angle(std::string_view& Inner) {
    Blanks();
    size_t E = P + 1;
    bool InQuote = false;
    while (E < T.size() && (InQuote || T[E] != '>')) {
      if (T[E] == '"') InQuote = !InQuote;
      ++E;
    }
    if (E >= T.size()) return false;
    Inner = T.substr(P + 1, E - P - 1);
    P = E + 1;
    return true;
  }

 private:
  std::string_view T;
  size_t P = 0;
};

class TParser {
 public:
  TParser(std::string_view Text, TReportExprHost& Host) : L(Text), H(Host) {}

  TNodePtr ParseAll(std::string& Error) {
    TNodePtr N = Comparison();
    if (Err.empty() && !L.AtEnd()) Err = "unexpected text \"" + std::string(L.Rest()) + "\"";
    Error = Err;
    return Err.empty() ? std::move(N) : nullptr;
  }

 private:
  TLexer L;
  TReportExprHost& H;
  int Depth = 0;
  int Operators = 0;
  std::string Err;

  bool Eat(std::string_view S) { return L.Eat(S); }
  bool EatWord(std::string_view W) { return L.EatWord(W); }

  TNodePtr Fail(std::string Message) {
    if (Err.empty()) Err = std::move(Message);
    return nullptr;
  }
  TNodePtr Bin(std::string Op, TNodePtr Left, TNodePtr Right) {
    if (!Left || !Right) return nullptr;
    // A chain of operators is a tree as deep as it is long; evaluating it recurses.
    if (++Operators > 1000) return Fail("expression is too long");
    auto N = MakeNode(TNode::TKind::Binary);
    N->Op = std::move(Op);
    N->Kids.push_back(std::move(Left));
    N->Kids.push_back(std::move(Right));
    return N;
  }

  // Each nesting level costs stack: thousands of "(" or "-" must not exhaust it.
  struct TNest {
    int& D;
    explicit TNest(int& Depth) : D(++Depth) {}
    ~TNest() { --D; }
    bool TooDeep() const { return D > 200; }
  };

  TNodePtr Comparison() {
    TNest Nest(Depth);
    if (Nest.TooDeep()) return Fail("expression nests too deeply");
    TNodePtr Left = Additive();
    if (!Left) return nullptr;
    static const char* Ops[] = {"<>", "<=", ">=", "=", "<", ">"};
    for (const char* Op : Ops) {
      if (Eat(Op)) return Bin(Op, std::move(Left), Additive());
    }
    return Left;
  }
  // Operands of one precedence joined left to right by its operators: the symbols are
  // tried first, then the words.
  TNodePtr Chain(TNodePtr (TParser::*Operand)(), std::initializer_list<const char*> Symbols,
                 std::initializer_list<const char*> Words) {
    TNodePtr Left = (this->*Operand)();
    while (Left) {
      const char* Op = nullptr;
      for (const char* S : Symbols)
        if (!Op && Eat(S)) Op = S;
      for (const char* W : Words)
        if (!Op && EatWord(W)) Op = W;
      if (!Op) break;
      Left = Bin(Op, std::move(Left), (this->*Operand)());
    }
    return Left;
  }
  TNodePtr Additive() { return Chain(&TParser::Multiplicative, {"+", "-"}, {"or"}); }
  TNodePtr Multiplicative() { return Chain(&TParser::Unary, {"*", "/"}, {"div", "mod", "and"}); }
  TNodePtr Unary() {
    TNest Nest(Depth);
    if (Nest.TooDeep()) return Fail("expression nests too deeply");
    if (Eat("-")) {
      TNodePtr K = Unary();
      if (!K) return nullptr;
      auto N = MakeNode(TNode::TKind::Neg);
      N->Kids.push_back(std::move(K));
      return N;
    }
    if (Eat("+")) return Unary();
    if (EatWord("not")) {
      TNodePtr K = Unary();
      if (!K) return nullptr;
      auto N = MakeNode(TNode::TKind::Not);
      N->Kids.push_back(std::move(K));
      return N;
    }
    return Primary();
  }

  TNodePtr FieldNode(std::string Dataset, std::string Column) {
    auto N = MakeNode(TNode::TKind::Field);
    N->A = std::move(Dataset);
    N->B = std::move(Column);
    return N;
  }
  TNodePtr VarNode(std::string Name) {
    auto N = MakeNode(TNode::TKind::Var);
    N->A = std::move(Name);
    return N;
  }
  TNodePtr ConstNode(TReportValue V) {
    auto N = MakeNode(TNode::TKind::Const);
    N->Value = std::move(V);
    return N;
  }

  // The inside of <...> or a bare reference: Dataset."Column", Dataset.Column or a name.
  TNodePtr Reference(std::string_view R) {
    std::string Ref = Trimmed(R);
    for (size_t Q = Ref.find(".\""); Q != std::string::npos; Q = Ref.find(".\"", Q + 1)) {
      std::string Ds = Trimmed(std::string_view(Ref).substr(0, Q));
      if (!H.IsDataset(Ds)) continue;
      size_t E = Ref.find('"', Q + 2);
      if (E == std::string::npos) return Fail("unterminated column name in \"" + Ref + "\"");
      return FieldNode(Ds, Ref.substr(Q + 2, E - Q - 2));
    }
    size_t Dot = Ref.find('.');
    if (Dot != std::string::npos && H.IsDataset(Trimmed(std::string_view(Ref).substr(0, Dot))))
      return FieldNode(Trimmed(std::string_view(Ref).substr(0, Dot)), Trimmed(std::string_view(Ref).substr(Dot + 1)));
    return VarNode(Ref);
  }

  // Arguments up to ")" (the opening one is eaten).
  bool Arguments(TNode& N) {
    if (Eat(")")) return true;
    do {
      TNodePtr E = Comparison();
      if (!E) return false;
      N.Kids.push_back(std::move(E));
    } while (Eat(","));
    if (Eat(")")) return true;
    Fail("\")\" expected after the arguments of " + N.A);
    return false;
  }

  TNodePtr Call(std::string Name) {
    static const char* Aggregates[] = {"SUM", "COUNT", "MIN", "MAX", "AVG"};
    bool Agg = false;
    for (const char* A : Aggregates) Agg = Agg || SameTextA(Name, A);
    auto N = MakeNode(Agg ? TNode::TKind::Aggregate : TNode::TKind::Call);
    N->A = Name;
    if (!Agg) return Arguments(*N) ? std::move(N) : nullptr;
    if (SameTextA(Name, "COUNT")) {
      N->B = L.Word();  // COUNT(DataBand [, Flags])
    } else {
      size_t From = L.Pos();
      TNodePtr E = Comparison();
      if (!E) return nullptr;
      N->Op = Trimmed(L.Text().substr(From, L.Pos() - From));
      N->Kids.push_back(std::move(E));
      if (Eat(",")) N->B = L.Word();
    }
    while (Eat(",")) {  // flags: not used
      if (!Comparison()) return nullptr;
    }
    if (!Eat(")")) return Fail("\")\" expected after the arguments of " + Name);
    return N;
  }

  // [a, b, ...]: the argument list of Format.
  TNodePtr List() {
    auto N = MakeNode(TNode::TKind::List);
    N->A = "[...]";
    if (Eat("]")) return N;
    do {
      TNodePtr E = Comparison();
      if (!E) return nullptr;
      N->Kids.push_back(std::move(E));
    } while (Eat(","));
    if (!Eat("]")) return Fail("\"]\" expected");
    return N;
  }

  // A name: a dataset column (the dataset's name may hold blanks and signs), a constant,
  // a call or a variable.
  TNodePtr Name() {
    size_t Start = L.Pos();
    std::string_view T = L.Text();
    size_t Q = T.find(".\"", Start);
    if (Q != std::string_view::npos) {
      std::string Ds = Trimmed(T.substr(Start, Q - Start));
      if (H.IsDataset(Ds)) {
        size_t E = T.find('"', Q + 2);
        if (E == std::string_view::npos) return Fail("unterminated column name");
        L.Seek(E + 1);
        return FieldNode(Ds, std::string(T.substr(Q + 2, E - Q - 2)));
      }
    }
    std::string W = L.Word();
    if (L.Pos() < T.size() && T[L.Pos()] == '.' && H.IsDataset(W)) {
      L.Seek(L.Pos() + 1);
      return FieldNode(W, L.Word());
    }
    if (SameTextA(W, "True") || SameTextA(W, "False")) return ConstNode(TReportValue::FromBool(SameTextA(W, "True")));
    if (SameTextA(W, "Null")) return ConstNode(TReportValue());
    if (Eat("(")) return Call(W);
    return VarNode(W);
  }

  TNodePtr Primary() {
    if (L.AtEnd()) return Fail("expression ends too early");
    unsigned char C = L.Peek();
    if (Eat("(")) {
      TNodePtr N = Comparison();
      if (N && !Eat(")")) return Fail("\")\" expected");
      return N;
    }
    if (Eat("[")) return List();
    if (L.AtNumber()) return ConstNode(L.Number());
    if (C == '\'') {
      std::string S;
      if (!L.Quoted(S)) return Fail("unterminated text");
      return ConstNode(TReportValue::FromText(std::move(S)));
    }
    if (C == '<') {
      std::string_view Inner;
      if (!L.Angle(Inner)) return Fail("\">\" expected");
      return Reference(Inner);
    }
    if (IsIdentStart(C)) return Name();
    return Fail("unexpected \"" + std::string(L.Rest().substr(0, 1)) + "\"");
  }
};

// ---- evaluation --------------------------------------------------------------------

bool IsTextual(const TReportValue& V) { return V.Kind == TReportValue::TKind::Text; }

TReportValue Arith(const std::string& Op, const TReportValue& L, const TReportValue& R, std::string& Err) {
  bool Ints = (L.Kind == TReportValue::TKind::Int || L.Kind == TReportValue::TKind::Null) &&
              (R.Kind == TReportValue::TKind::Int || R.Kind == TReportValue::TKind::Null);
  bool Date = L.Kind == TReportValue::TKind::DateTime || R.Kind == TReportValue::TKind::DateTime;
  double A = L.AsFloat(), B = R.AsFloat();
  if (Op == "+") {
    if (IsTextual(L) || IsTextual(R)) return TReportValue::FromText(L.AsText() + R.AsText());
    if (Ints) return TReportValue::FromInt(L.I + R.I);
    return Date ? TReportValue::FromDateTime(A + B) : TReportValue::FromFloat(A + B);
  }
  if (Op == "-") {
    if (Ints) return TReportValue::FromInt(L.I - R.I);
    if (L.Kind == TReportValue::TKind::DateTime && R.Kind != TReportValue::TKind::DateTime)
      return TReportValue::FromDateTime(A - B);
    return TReportValue::FromFloat(A - B);
  }
  if (Op == "*") return Ints ? TReportValue::FromInt(L.I * R.I) : TReportValue::FromFloat(A * B);
  if (Op == "/") {
    if (B == 0) {
      Err = "division by zero";
      return {};
    }
    return TReportValue::FromFloat(A / B);
  }
  if (Op == "div" || Op == "mod") {
    int64_t X = static_cast<int64_t>(std::trunc(A)), Y = static_cast<int64_t>(std::trunc(B));
    if (Y == 0) {
      Err = "division by zero";
      return {};
    }
    return TReportValue::FromInt(Op == "div" ? X / Y : X % Y);
  }
  if (Op == "and") return TReportValue::FromBool(AsBool(L) && AsBool(R));
  if (Op == "or") return TReportValue::FromBool(AsBool(L) || AsBool(R));
  // Comparisons: numbers as numbers, everything else as text.
  int Cmp;
  if ((L.IsNumber() || L.Kind == TReportValue::TKind::DateTime) &&
      (R.IsNumber() || R.Kind == TReportValue::TKind::DateTime))
    Cmp = A < B ? -1 : (A > B ? 1 : 0);
  else {
    std::string X = L.AsText(), Y = R.AsText();
    Cmp = X < Y ? -1 : (X > Y ? 1 : 0);
  }
  if (Op == "=") return TReportValue::FromBool(Cmp == 0);
  if (Op == "<>") return TReportValue::FromBool(Cmp != 0);
  if (Op == "<") return TReportValue::FromBool(Cmp < 0);
  if (Op == ">") return TReportValue::FromBool(Cmp > 0);
  if (Op == "<=") return TReportValue::FromBool(Cmp <= 0);
  return TReportValue::FromBool(Cmp >= 0);
}

std::string FloatText(double V, std::string_view Dec) {
  char Buf[64];
  std::snprintf(Buf, sizeof Buf, "%.15g", V);
  std::string S = Buf;
  size_t D = S.find('.');
  if (D != std::string::npos) S.replace(D, 1, Dec);
  return S;
}

std::string LowerUtf8(std::string_view S) { return ReportLowerUtf8(S); }

std::string UpperUtf8(std::string_view S) {
  std::string R;
  R.reserve(S.size());
  for (size_t I = 0; I < S.size(); ++I) {
    unsigned char C = static_cast<unsigned char>(S[I]);
    if (C < 0x80) {
      R += static_cast<char>(std::toupper(C));
    } else if ((C == 0xD0 || C == 0xD1) && I + 1 < S.size()) {
      unsigned Cp = ((C & 0x1F) << 6) | (static_cast<unsigned char>(S[I + 1]) & 0x3F);
      if (Cp >= 0x430 && Cp <= 0x44F)
        Cp -= 0x20;
      else if (Cp >= 0x450 && Cp <= 0x45F)
        Cp -= 0x50;
      R += static_cast<char>(0xC0 | (Cp >> 6));
      R += static_cast<char>(0x80 | (Cp & 0x3F));
      ++I;
    } else {
      R += static_cast<char>(C);
    }
  }
  return R;
}

size_t Utf8Length(std::string_view S) {
  size_t N = 0;
  for (unsigned char B : S) N += (B & 0xC0) != 0x80;
  return N;
}

// Count characters from the character From (0-based).
std::string Utf8Copy(std::string_view S, int64_t From, int64_t Count) {
  size_t I = 0;
  for (int64_t C = 0; C < From && I < S.size(); ++C)
    for (++I; I < S.size() && (static_cast<unsigned char>(S[I]) & 0xC0) == 0x80;) ++I;
  size_t E = I;
  for (int64_t C = 0; C < Count && E < S.size(); ++C)
    for (++E; E < S.size() && (static_cast<unsigned char>(S[E]) & 0xC0) == 0x80;) ++E;
  return std::string(S.substr(I, E - I));
}

std::string FormatArgs(std::string_view Pattern, const std::vector<TReportValue>& Args, std::string& Err);

class TEvaluator {
 public:
  explicit TEvaluator(TReportExprHost& Host) : H(Host) {}
  std::string Err;

  TReportValue Eval(const TNode& N) {
    if (!Err.empty()) return {};
    switch (N.Kind) {
      case TNode::TKind::Const:
        return N.Value;
      case TNode::TKind::Field: {
        auto V = H.Field(N.A, N.B);
        if (!V) {
          Err = "unknown column " + N.A + ".\"" + N.B + "\"";
          return {};
        }
        return *V;
      }
      case TNode::TKind::Var: {
        auto V = H.Variable(N.A);
        if (!V) {
          Err = "unknown name " + N.A;
          return {};
        }
        return *V;
      }
      case TNode::TKind::Neg: {
        TReportValue V = Eval(*N.Kids[0]);
        if (V.Kind == TReportValue::TKind::Int) return TReportValue::FromInt(-V.I);
        return TReportValue::FromFloat(-V.AsFloat());
      }
      case TNode::TKind::Not:
        return TReportValue::FromBool(!AsBool(Eval(*N.Kids[0])));
      case TNode::TKind::Binary: {
        TReportValue L = Eval(*N.Kids[0]);
        TReportValue R = Eval(*N.Kids[1]);
        if (!Err.empty()) return {};
        return Arith(N.Op, L, R, Err);
      }
      case TNode::TKind::Aggregate:
        return Aggregate(N);
      case TNode::TKind::Call:
        return Call(N);
      case TNode::TKind::List:
        Err = "a list [...] is only an argument of Format";
        return {};
    }
    return {};
  }

 private:
  TReportExprHost& H;

  TReportValue Aggregate(const TNode& N) {
    std::map<std::string, TReportValue>* Cache = H.AggregateCache(N.B);
    std::string Key;
    if (Cache) {
      Key = UpperUtf8(N.A) + "(" + N.Op + "," + N.B + ")";
      if (auto It = Cache->find(Key); It != Cache->end()) return It->second;
    }
    TReportValue V = AggregateOverRows(N);
    if (Cache && Err.empty()) (*Cache)[Key] = V;
    return V;
  }

  TReportValue AggregateOverRows(const TNode& N) {
    bool Count = SameTextA(N.A, "COUNT");
    int64_t Rows = 0, Seen = 0;
    bool AllInt = true;
    int64_t ISum = 0;
    double FSum = 0;
    std::optional<TReportValue> Best;
    bool Found = H.ForEachRow(N.B, [&] {
      ++Rows;
      if (Count || !Err.empty()) return;
      TReportValue V = Eval(*N.Kids[0]);
      if (V.IsNull()) return;
      ++Seen;
      if (V.Kind != TReportValue::TKind::Int) AllInt = false;
      ISum += V.I;
      FSum += V.AsFloat();
      if (!Best)
        Best = V;
      else if (SameTextA(N.A, "MIN") && V.AsFloat() < Best->AsFloat())
        Best = V;
      else if (SameTextA(N.A, "MAX") && V.AsFloat() > Best->AsFloat())
        Best = V;
    });
    if (!Found) {
      Err = "no data band " + (N.B.empty() ? std::string("for ") + N.A : N.B);
      return {};
    }
    if (!Err.empty()) return {};
    if (Count) return TReportValue::FromInt(Rows);
    if (SameTextA(N.A, "SUM")) return AllInt ? TReportValue::FromInt(ISum) : TReportValue::FromFloat(FSum);
    if (SameTextA(N.A, "AVG")) return Seen ? TReportValue::FromFloat(FSum / Seen) : TReportValue::FromInt(0);
    return Best ? *Best : TReportValue::FromInt(0);
  }

  TReportValue Arg(const TNode& N, size_t I) { return I < N.Kids.size() ? Eval(*N.Kids[I]) : TReportValue(); }

  // Checks the number of arguments; false (with Err set) when it is wrong.
  bool Need(const TNode& N, size_t Count) {
    if (N.Kids.size() != Count) Err = N.A + " takes " + std::to_string(Count) + " argument(s)";
    return Err.empty();
  }

  // Format, FormatFloat, FormatDateTime and the date and time texts; nullopt when the function is none of them.
  std::optional<TReportValue> FormatCall(const TNode& N) {
    const std::string& F = N.A;
    if (SameTextA(F, "Format")) {
      if (!Need(N, 2)) return TReportValue();
      std::vector<TReportValue> Args;
      if (N.Kids[1]->Kind == TNode::TKind::List)
        for (const auto& K : N.Kids[1]->Kids) Args.push_back(Eval(*K));
      else
        Args.push_back(Arg(N, 1));
      std::string Fmt = Arg(N, 0).AsText();
      if (!Err.empty()) return TReportValue();
      return TReportValue::FromText(FormatArgs(Fmt, Args, Err));
    }
    if (SameTextA(F, "FormatFloat")) {
      if (!Need(N, 2)) return TReportValue();
      std::string Fmt = Arg(N, 0).AsText();
      double V = Arg(N, 1).AsFloat();
      return TReportValue::FromText(ReportFormatNumber(V, Fmt, ",", "\xC2\xA0"));
    }
    if (SameTextA(F, "FormatDateTime")) {
      if (!Need(N, 2)) return TReportValue();
      std::string Fmt = Arg(N, 0).AsText();
      return TReportValue::FromText(ReportFormatDateTime(Arg(N, 1).AsFloat(), Fmt));
    }
    if (SameTextA(F, "DateToStr") || SameTextA(F, "TimeToStr") || SameTextA(F, "DateTimeToStr")) {
      if (!Need(N, 1)) return TReportValue();
      const char* Fmt = SameTextA(F, "DateToStr") ? "dd.mm.yyyy" : SameTextA(F, "TimeToStr") ? "hh:nn:ss" : "c";
      return TReportValue::FromText(ReportFormatDateTime(Arg(N, 0).AsFloat(), Fmt));
    }
    return std::nullopt;
  }

  // The text functions; nullopt when the function is none of them.
  std::optional<TReportValue> TextCall(const TNode& N) {
    const std::string& F = N.A;
    if (SameTextA(F, "Trim")) {
      if (!Need(N, 1)) return TReportValue();
      return TReportValue::FromText(Trimmed(Arg(N, 0).AsText()));
    }
    if (SameTextA(F, "UpperCase") || SameTextA(F, "AnsiUpperCase")) {
      if (!Need(N, 1)) return TReportValue();
      return TReportValue::FromText(UpperUtf8(Arg(N, 0).AsText()));
    }
    if (SameTextA(F, "LowerCase") || SameTextA(F, "AnsiLowerCase")) {
      if (!Need(N, 1)) return TReportValue();
      return TReportValue::FromText(LowerUtf8(Arg(N, 0).AsText()));
    }
    if (SameTextA(F, "Copy")) {  // Copy(text, from 1, count), in characters
      if (!Need(N, 3)) return TReportValue();
      std::string S = Arg(N, 0).AsText();
      int64_t From = static_cast<int64_t>(Arg(N, 1).AsFloat()), Count = static_cast<int64_t>(Arg(N, 2).AsFloat());
      return TReportValue::FromText(Utf8Copy(S, std::max<int64_t>(1, From) - 1, std::max<int64_t>(0, Count)));
    }
    if (SameTextA(F, "Length")) {
      if (!Need(N, 1)) return TReportValue();
      return TReportValue::FromInt(static_cast<int64_t>(Utf8Length(Arg(N, 0).AsText())));
    }
    if (SameTextA(F, "Pos")) {  // Pos(part, text): 1-based character index, 0 when absent
      if (!Need(N, 2)) return TReportValue();
      std::string Part = Arg(N, 0).AsText(), S = Arg(N, 1).AsText();
      size_t At = Part.empty() ? std::string::npos : S.find(Part);
      return TReportValue::FromInt(At == std::string::npos ? 0 : static_cast<int64_t>(Utf8Length(S.substr(0, At))) + 1);
    }
    return std::nullopt;
  }

  // The number functions; nullopt when the function is none of them.
  std::optional<TReportValue> NumberCall(const TNode& N) {
    const std::string& F = N.A;
    if (SameTextA(F, "Round")) {
      if (!Need(N, 1)) return TReportValue();
      return TReportValue::FromInt(static_cast<int64_t>(std::nearbyint(Arg(N, 0).AsFloat())));
    }
    if (SameTextA(F, "Trunc")) {
      if (!Need(N, 1)) return TReportValue();
      return TReportValue::FromInt(static_cast<int64_t>(std::trunc(Arg(N, 0).AsFloat())));
    }
    if (SameTextA(F, "Int") || SameTextA(F, "Frac")) {
      if (!Need(N, 1)) return TReportValue();
      double V = Arg(N, 0).AsFloat();
      return TReportValue::FromFloat(SameTextA(F, "Int") ? std::trunc(V) : V - std::trunc(V));
    }
    if (SameTextA(F, "Abs")) {
      if (!Need(N, 1)) return TReportValue();
      TReportValue V = Arg(N, 0);
      if (V.Kind == TReportValue::TKind::Int) return TReportValue::FromInt(V.I < 0 ? -V.I : V.I);
      return TReportValue::FromFloat(std::fabs(V.AsFloat()));
    }
    return std::nullopt;
  }

  // The conversions between numbers and texts; nullopt when the function is none of them.
  std::optional<TReportValue> ConversionCall(const TNode& N) {
    const std::string& F = N.A;
    if (SameTextA(F, "IntToStr")) {
      if (!Need(N, 1)) return TReportValue();
      return TReportValue::FromText(std::to_string(static_cast<int64_t>(Arg(N, 0).AsFloat())));
    }
    if (SameTextA(F, "FloatToStr")) {
      if (!Need(N, 1)) return TReportValue();
      return TReportValue::FromText(FloatText(Arg(N, 0).AsFloat(), ","));
    }
    if (SameTextA(F, "VarToStr")) {
      if (!Need(N, 1)) return TReportValue();
      return TReportValue::FromText(ReportFormatValue(Arg(N, 0), TReportDisplayFormat{}));
    }
    if (SameTextA(F, "StrToInt") || SameTextA(F, "StrToFloat")) {
      if (!Need(N, 1)) return TReportValue();
      std::string S = Trimmed(Arg(N, 0).AsText());
      bool Int = SameTextA(F, "StrToInt");
      if (Int) {
        int64_t I = 0;
        auto R = std::from_chars(S.data(), S.data() + S.size(), I);
        if (!S.empty() && R.ec == std::errc() && R.ptr == S.data() + S.size()) return TReportValue::FromInt(I);
      } else {
        std::replace(S.begin(), S.end(), ',', '.');
        double D = 0;
        auto R = std::from_chars(S.data(), S.data() + S.size(), D);
        if (!S.empty() && R.ec == std::errc() && R.ptr == S.data() + S.size()) return TReportValue::FromFloat(D);
      }
      Err = "'" + S + "' is not a valid " + (Int ? "integer" : "floating point") + " value";
      return TReportValue();
    }
    return std::nullopt;
  }

  TReportValue Call(const TNode& N) {
    if (SameTextA(N.A, "IIF")) {
      if (!Need(N, 3)) return {};
      return AsBool(Arg(N, 0)) ? Arg(N, 1) : Arg(N, 2);
    }
    for (auto Family :
         {&TEvaluator::FormatCall, &TEvaluator::TextCall, &TEvaluator::NumberCall, &TEvaluator::ConversionCall})
      if (std::optional<TReportValue> V = (this->*Family)(N)) return std::move(*V);
    Err = "unknown function " + N.A;
    return {};
  }
};

// ---- number formats ----------------------------------------------------------------

std::string Group(const std::string& Digits, std::string_view Sep) {
  if (Sep.empty() || Digits.size() <= 3) return Digits;
  std::string R;
  size_t Lead = Digits.size() % 3;
  if (Lead == 0) Lead = 3;
  R = Digits.substr(0, Lead);
  for (size_t I = Lead; I < Digits.size(); I += 3) {
    R += Sep;
    R += Digits.substr(I, 3);
  }
  return R;
}

// Fixed notation of |V| with Decimals digits: integer digits and fraction digits. Halves
// round away from zero, as a cashier does (and as the designer's formats do), also for
// amounts like 2.675 whose binary value lies a hair below the half.
void FixedParts(double V, int Decimals, std::string& IntPart, std::string& FracPart) {
  double A = std::fabs(V);
  double Scaled = A * std::pow(10.0, Decimals);
  std::string S;
  if (Decimals <= 15 && Scaled < 9e15) {
    double R = std::floor(Scaled + 0.5 + 1e-7);
    char Buf[64];
    std::snprintf(Buf, sizeof Buf, "%.0f", R);
    S = Buf;
    if (static_cast<int>(S.size()) <= Decimals) S.insert(0, Decimals + 1 - S.size(), '0');
    if (Decimals > 0) S.insert(S.size() - Decimals, ".");
  } else {
    char Buf[400];
    std::snprintf(Buf, sizeof Buf, "%.*f", Decimals, A);
    S = Buf;
  }
  size_t D = S.find('.');
  IntPart = D == std::string::npos ? S : S.substr(0, D);
  FracPart = D == std::string::npos ? std::string() : S.substr(D + 1);
}

bool RoundsToZero(double V, int Decimals) {
  std::string I, F;
  FixedParts(V, Decimals, I, F);
  return I.find_first_not_of('0') == std::string::npos && F.find_first_not_of('0') == std::string::npos;
}

// Copies the literal text of Pattern from I ("%%" as "%") up to the next directive;
// answers false at the end of the pattern, else I is at the directive's "%".
bool NextDirective(std::string_view Pattern, size_t& I, std::string& Out) {
  while (I < Pattern.size()) {
    if (Pattern[I] != '%') {
      Out += Pattern[I++];
    } else if (I + 1 < Pattern.size() && Pattern[I + 1] == '%') {
      Out += '%';
      I += 2;
    } else {
      return true;
    }
  }
  return false;
}

constexpr const char* CurrencySuffix = "\xC2\xA0\xE2\x82\xBD";  // no-break space, U+20BD

// T with blanks up to Width characters (not bytes: a no-break space is two), after it
// when Left, else before it.
std::string PaddedTo(std::string T, int Width, bool Left) {
  size_t Chars = Utf8Length(T);
  if (static_cast<int>(Chars) < Width) {
    std::string Pad(Width - Chars, ' ');
    T = Left ? T + Pad : Pad + T;
  }
  return T;
}

// One number of a Format directive of kind K ("n", "m", "f", "d", "u", "x", "e", "g", "s"),
// before its width is applied; Prec is the precision written, -1 when none is.
std::string DirectiveField(double V, char K, int Prec, std::string_view Dec, std::string_view Thou) {
  std::string Field;
  switch (K) {
    case 'n':
    case 'm':
    case 'f': {
      int Decimals = Prec < 0 ? 2 : Prec;
      std::string IntPart, FracPart;
      FixedParts(V, Decimals, IntPart, FracPart);
      bool Neg = V < 0 && !RoundsToZero(V, Decimals);
      Field = (Neg ? "-" : "") + (K == 'f' ? IntPart : Group(IntPart, Thou));
      if (!FracPart.empty()) Field += std::string(Dec) + FracPart;
      // Money as the ru-RU locale writes it: the rouble sign after the amount.
      if (K == 'm') Field += CurrencySuffix;
      break;
    }
    case 'd':
    case 'u': {
      long long N = std::llround(V);
      std::string Digits = std::to_string(N < 0 ? -N : N);
      if (Prec > 0 && static_cast<int>(Digits.size()) < Prec) Digits.insert(0, Prec - Digits.size(), '0');
      Field = (N < 0 ? "-" : "") + Digits;
      break;
    }
    case 'x': {
      char Buf[32];
      std::snprintf(Buf, sizeof Buf, "%llX", static_cast<unsigned long long>(std::llround(V)));
      Field = Buf;
      break;
    }
    case 'e': {
      char Buf[64];
      std::snprintf(Buf, sizeof Buf, "%.*E", Prec < 0 ? 15 : std::max(0, Prec - 1), V);
      Field = Buf;
      size_t D = Field.find('.');
      if (D != std::string::npos) Field.replace(D, 1, Dec);
      break;
    }
    case 'g':
    case 's':
    default: {
      char Buf[64];
      std::snprintf(Buf, sizeof Buf, "%.*g", Prec <= 0 ? 15 : Prec, V);
      Field = Buf;
      size_t D = Field.find('.');
      if (D != std::string::npos) Field.replace(D, 1, Dec);
      break;
    }
  }
  return Field;
}

// Delphi's Format with one number directive, e.g. "%2.2n", "Итого: %.2f р.".
std::string FormatDirective(double V, std::string_view Pattern, std::string_view Dec, std::string_view Thou) {
  std::string Out;
  bool Done = false;
  for (size_t I = 0; NextDirective(Pattern, I, Out);) {
    size_t J = I + 1;
    bool LeftJustify = false;
    if (J < Pattern.size() && Pattern[J] == '-') {
      LeftJustify = true;
      ++J;
    }
    int Width = 0, Prec = -1;
    while (J < Pattern.size() && std::isdigit(static_cast<unsigned char>(Pattern[J])))
      Width = Width * 10 + (Pattern[J++] - '0');
    if (J < Pattern.size() && Pattern[J] == '.') {
      ++J;
      Prec = 0;
      while (J < Pattern.size() && std::isdigit(static_cast<unsigned char>(Pattern[J])))
        Prec = Prec * 10 + (Pattern[J++] - '0');
    }
    if (J >= Pattern.size() || Done) {
      Out += Pattern.substr(I, J - I);
      I = J;
      continue;
    }
    char K = static_cast<char>(std::tolower(static_cast<unsigned char>(Pattern[J])));
    Out += PaddedTo(DirectiveField(V, K, Prec, Dec, Thou), Width, LeftJustify);
    Done = true;
    I = J + 1;
  }
  return Out;
}

// Delphi's Format over a list of values: %s for texts, the number directives of
// FormatDirective for numbers, %% for a percent sign.
std::string FormatArgs(std::string_view Pattern, const std::vector<TReportValue>& Args, std::string& Err) {
  std::string Out;
  size_t Next = 0;
  for (size_t I = 0; NextDirective(Pattern, I, Out);) {
    size_t J = I + 1;
    while (J < Pattern.size() && (std::isdigit(static_cast<unsigned char>(Pattern[J])) || Pattern[J] == '.' ||
                                  Pattern[J] == '-'))
      ++J;
    char K = J < Pattern.size() ? static_cast<char>(std::tolower(static_cast<unsigned char>(Pattern[J]))) : 0;
    if (!K || !std::strchr("sdufegnmx", K)) {
      Err = "Format: bad directive in \"" + std::string(Pattern) + "\"";
      return {};
    }
    if (Next >= Args.size()) {
      Err = "Format: too few arguments for \"" + std::string(Pattern) + "\"";
      return {};
    }
    const TReportValue& V = Args[Next++];
    std::string_view Directive = Pattern.substr(I, J + 1 - I);
    if (K == 's') {
      // %[-][width][.max]s: the text cut to max characters, padded to width.
      std::string T = V.Kind == TReportValue::TKind::Text ? V.S : ReportFormatValue(V, TReportDisplayFormat{});
      std::string_view Spec = Directive.substr(1, Directive.size() - 2);
      bool Left = !Spec.empty() && Spec[0] == '-';
      if (Left) Spec.remove_prefix(1);
      size_t Dot = Spec.find('.');
      int Width = std::atoi(std::string(Spec.substr(0, Dot)).c_str());
      if (Dot != std::string_view::npos)
        T = Utf8Copy(T, 0, std::atoi(std::string(Spec.substr(Dot + 1)).c_str()));
      Out += PaddedTo(std::move(T), Width, Left);
    } else {
      Out += FormatDirective(V.AsFloat(), Directive, ",", "\xC2\xA0");
    }
    I = J + 1;
  }
  return Out;
}

// Steps the quote state Q over C: true when C opens, closes or stands inside a quoted text.
bool InQuotes(char C, char& Q) {
  if (Q) {
    if (C == Q) Q = 0;
    return true;
  }
  if (C == '"' || C == '\'') {
    Q = C;
    return true;
  }
  return false;
}

// The sections of a FormatFloat pattern: positive; negative; zero (";" inside quotes is text).
std::vector<std::string> FloatPatternSections(std::string_view Pattern) {
  std::vector<std::string> Sections(1);
  char Quote = 0;
  for (char C : Pattern) {
    if (Quote) {
      if (C == Quote) Quote = 0;
      Sections.back() += C;
    } else if (C == '"' || C == '\'') {
      Quote = C;
      Sections.back() += C;
    } else if (C == ';') {
      Sections.emplace_back();
    } else {
      Sections.back() += C;
    }
  }
  return Sections;
}

// What the placeholders of one section ask for.
struct TFloatShape {
  int MinInt = 0, MinFrac = 0, MaxFrac = 0;
  bool Thousands = false, HasPoint = false;
};

TFloatShape FloatShape(const std::string& S) {
  TFloatShape F;
  char Q = 0;
  for (char C : S) {
    if (InQuotes(C, Q)) continue;
    if (C == '.')
      F.HasPoint = true;
    else if (C == ',' && !F.HasPoint)
      F.Thousands = true;
    else if (C == '0') {
      if (F.HasPoint) {
        ++F.MinFrac;
        ++F.MaxFrac;
      } else {
        ++F.MinInt;
      }
    } else if (C == '#' && F.HasPoint)
      ++F.MaxFrac;
  }
  return F;
}

// Literals before the first placeholder and after the last one stay around the number.
void FloatLiterals(const std::string& Sec, std::string& Before, std::string& After) {
  bool InNumber = false, PastNumber = false;
  char Q = 0;
  for (size_t I = 0; I < Sec.size(); ++I) {
    char C = Sec[I];
    if (Q) {
      if (C == Q)
        Q = 0;
      else
        (PastNumber || InNumber ? After : Before) += C;
      continue;
    }
    if (C == '"' || C == '\'') {
      Q = C;
      if (InNumber) {
        InNumber = false;
        PastNumber = true;
      }
      continue;
    }
    bool Placeholder = C == '0' || C == '#' || C == '.' || C == ',';
    if (Placeholder && !PastNumber) {
      InNumber = true;
      continue;
    }
    if (InNumber) {
      InNumber = false;
      PastNumber = true;
    }
    (PastNumber ? After : Before) += C;
  }
}

// Delphi's FormatFloat: "#,##0.00", "0.##", "0.00 р.;-0.00 р.;\"ноль\"".
std::string FormatFloatPattern(double V, std::string_view Pattern, std::string_view Dec, std::string_view Thou) {
  std::vector<std::string> Sections = FloatPatternSections(Pattern);
  std::string Sec = Sections[0];
  bool UseSign = true;
  if (V < 0 && Sections.size() >= 2 && !Sections[1].empty()) {
    Sec = Sections[1];
    UseSign = false;
  }
  // Decimals from the chosen section decide whether the value counts as zero.
  TFloatShape F = FloatShape(Sec);
  if (RoundsToZero(V, F.MaxFrac) && Sections.size() >= 3 && !Sections[2].empty()) {
    Sec = Sections[2];
    UseSign = false;
    F = FloatShape(Sec);
  }
  std::string IntPart, FracPart;
  FixedParts(V, F.MaxFrac, IntPart, FracPart);
  while (static_cast<int>(FracPart.size()) > F.MinFrac && !FracPart.empty() && FracPart.back() == '0')
    FracPart.pop_back();
  IntPart.erase(0, std::min(IntPart.find_first_not_of('0'), IntPart.size()));
  if (static_cast<int>(IntPart.size()) < F.MinInt) IntPart.insert(0, F.MinInt - IntPart.size(), '0');
  std::string Number = F.Thousands ? Group(IntPart, Thou) : IntPart;
  if (!FracPart.empty()) Number += std::string(Dec) + FracPart;
  if (UseSign && V < 0 && !RoundsToZero(V, F.MaxFrac)) Number.insert(0, "-");

  std::string Before, After;
  FloatLiterals(Sec, Before, After);
  return Before + Number + After;
}

const char* const MonthShort[] = {"янв", "фев", "мар", "апр", "май", "июн", "июл", "авг", "сен", "окт", "ноя", "дек"};
const char* const MonthLong[] = {"Январь", "Февраль", "Март",     "Апрель",  "Май",    "Июнь",
                                 "Июль",   "Август",  "Сентябрь", "Октябрь", "Ноябрь", "Декабрь"};
const char* const DayShort[] = {"Вс", "Пн", "Вт", "Ср", "Чт", "Пт", "Сб"};
const char* const DayLong[] = {"воскресенье", "понедельник", "вторник", "среда", "четверг", "пятница", "суббота"};

std::string Two(int V) {
  char Buf[16];
  std::snprintf(Buf, sizeof Buf, "%02d", V);
  return Buf;
}

}  // namespace

// ---- public --------------------------------------------------------------------------

TReportValue ReportEvaluate(std::string_view Expression, TReportExprHost& Host, std::string& Error) {
  Error.clear();
  TParser Parser(Expression, Host);
  TNodePtr Tree = Parser.ParseAll(Error);
  if (!Tree) {
    if (Error.empty()) Error = "cannot read the expression";
    return {};
  }
  TEvaluator E(Host);
  TReportValue V = E.Eval(*Tree);
  Error = E.Err;
  return Error.empty() ? V : TReportValue();
}

std::string ReportFormatNumber(double Value, std::string_view Pattern, std::string_view DecimalSeparator,
                               std::string_view ThousandSeparator) {
  // A Format directive ("%2.2n") or else a FormatFloat pattern ("0%" is the latter).
  for (size_t I = Pattern.find('%'); I != std::string_view::npos; I = Pattern.find('%', I + 1)) {
    size_t J = I + 1;
    while (J < Pattern.size() &&
           (std::isdigit(static_cast<unsigned char>(Pattern[J])) || Pattern[J] == '.' || Pattern[J] == '-'))
      ++J;
    if (J < Pattern.size() && std::strchr("dDuUeEfFgGnNmMxXsS", Pattern[J]))
      return FormatDirective(Value, Pattern, DecimalSeparator, ThousandSeparator);
    if (J < Pattern.size() && Pattern[J] == '%') I = J;
  }
  return FormatFloatPattern(Value, Pattern, DecimalSeparator, ThousandSeparator);
}

namespace {

// The parts of one moment a date and time pattern may show.
struct TMoment {
  TDateTimeParts P;
  int Ms = 0;
  int Weekday = 0;          // 0 Sunday
  bool TwelveHour = false;  // the pattern has an am/pm marker
};

TMoment MomentOf(TDateTime Value, std::string_view Pattern) {
  TMoment M;
  M.P = DateTimeUnpack(Value);
  // Milliseconds are not kept by the unpacked parts; take them from the fraction.
  double Frac = Value - std::floor(Value);
  M.Ms = static_cast<int>(std::llround(Frac * 86400000.0) % 1000);
  M.Weekday = static_cast<int>((static_cast<int64_t>(std::floor(Value)) % 7 + 7 + 6) % 7);  // 30.12.1899 was a Saturday
  std::string L = ReportLowerUtf8(Pattern);
  M.TwelveHour = L.find("am/pm") != std::string::npos || L.find("a/p") != std::string::npos;
  return M;
}

// How many times the lower-case letter C stands in a row in Pattern from I on.
size_t RunOf(std::string_view Pattern, size_t I, char C) {
  size_t N = 0;
  while (I + N < Pattern.size() && std::tolower(static_cast<unsigned char>(Pattern[I + N])) == C) ++N;
  return N;
}

// The date field of letter L ("c", "d", "m", "y") written N times; "m" or "mm" right
// after an hour is the minutes.
std::string DateField(const TMoment& M, char L, size_t N, bool AfterHour) {
  const TDateTimeParts& P = M.P;
  switch (L) {
    case 'c': {
      std::string Out = Two(P.Day) + "." + Two(P.Month) + "." + std::to_string(P.Year);
      if (P.Hour || P.Minute || P.Second) Out += " " + Two(P.Hour) + ":" + Two(P.Minute) + ":" + Two(P.Second);
      return Out;
    }
    case 'd':
      if (N == 1) return std::to_string(P.Day);
      if (N == 2) return Two(P.Day);
      if (N == 3) return DayShort[M.Weekday];
      if (N == 4) return DayLong[M.Weekday];
      if (N == 5) return Two(P.Day) + "." + Two(P.Month) + "." + std::to_string(P.Year);
      return std::to_string(P.Day) + " " + MonthLong[P.Month - 1] + " " + std::to_string(P.Year);
    case 'm':
      if (AfterHour && N <= 2) return N == 1 ? std::to_string(P.Minute) : Two(P.Minute);
      if (N == 1) return std::to_string(P.Month);
      if (N == 2) return Two(P.Month);
      if (N == 3) return MonthShort[P.Month - 1];
      return MonthLong[P.Month - 1];
    default:  // 'y'
      return N <= 2 ? Two(P.Year % 100) : std::to_string(P.Year);
  }
}

// The time field of letter L ("h", "n", "s", "z", "t") written N times.
std::string TimeField(const TMoment& M, char L, size_t N) {
  const TDateTimeParts& P = M.P;
  switch (L) {
    case 'h': {
      int H = P.Hour;
      if (M.TwelveHour) H = H % 12 == 0 ? 12 : H % 12;
      return N == 1 ? std::to_string(H) : Two(H);
    }
    case 'n':
      return N == 1 ? std::to_string(P.Minute) : Two(P.Minute);
    case 's':
      return N == 1 ? std::to_string(P.Second) : Two(P.Second);
    case 'z': {
      char Buf[8];
      std::snprintf(Buf, sizeof Buf, N >= 3 ? "%03d" : "%d", M.Ms);
      return Buf;
    }
    default: {  // 't'
      std::string Out = Two(P.Hour) + ":" + Two(P.Minute);
      if (N >= 2) Out += ":" + Two(P.Second);
      return Out;
    }
  }
}

}  // namespace

std::string ReportFormatDateTime(TDateTime Value, std::string_view Pattern) {
  TMoment M = MomentOf(Value, Pattern);
  std::string Out;
  bool AfterHour = false;
  size_t I = 0;
  while (I < Pattern.size()) {
    char C = Pattern[I];
    char L = static_cast<char>(std::tolower(static_cast<unsigned char>(C)));
    if (C == '"' || C == '\'') {
      size_t E = Pattern.find(C, I + 1);
      if (E == std::string_view::npos) E = Pattern.size();
      Out += Pattern.substr(I + 1, E - I - 1);
      I = E + 1;
      continue;
    }
    if (Pattern.substr(I, 5).size() == 5 && ReportLowerUtf8(Pattern.substr(I, 5)) == "am/pm") {
      Out += M.P.Hour < 12 ? "am" : "pm";
      I += 5;
      continue;
    }
    if (Pattern.substr(I, 3).size() == 3 && ReportLowerUtf8(Pattern.substr(I, 3)) == "a/p") {
      Out += M.P.Hour < 12 ? "a" : "p";
      I += 3;
      continue;
    }
    switch (L) {
      case 'c':
        Out += DateField(M, L, 1, AfterHour);
        ++I;
        AfterHour = false;
        break;
      case 'd':
      case 'm':
      case 'y': {
        size_t N = RunOf(Pattern, I, L);
        Out += DateField(M, L, N, AfterHour);
        I += N;
        AfterHour = false;
        break;
      }
      case 'h':
      case 'n':
      case 's':
      case 'z':
      case 't': {
        size_t N = RunOf(Pattern, I, L);
        Out += TimeField(M, L, N);
        I += N;
        if (L != 'z') AfterHour = L == 'h';  // milliseconds leave it as it is
        break;
      }
      case '/':
        Out += '.';
        ++I;
        break;
      default:
        Out += C;
        ++I;
        if (!std::isspace(static_cast<unsigned char>(C)) && C != ':') AfterHour = false;
        break;
    }
  }
  return Out;
}

std::string ReportFormatValue(const TReportValue& Value, const TReportDisplayFormat& Format) {
  using K = TReportValue::TKind;
  const std::string& Fmt = Format.FormatStr;
  switch (Format.Kind) {
    case TReportDisplayFormat::TKind::Numeric:
      if (!Fmt.empty() && (Value.IsNumber() || Value.Kind == K::Text)) {
        if (Value.Kind == K::Text) {
          double D = 0;
          std::string_view S = Value.S;
          auto R = std::from_chars(S.data(), S.data() + S.size(), D);
          if (R.ec != std::errc() || R.ptr != S.data() + S.size()) return Value.S;
          return ReportFormatNumber(D, Fmt, Format.DecimalSeparator, Format.ThousandSeparator);
        }
        return ReportFormatNumber(Value.AsFloat(), Fmt, Format.DecimalSeparator, Format.ThousandSeparator);
      }
      break;
    case TReportDisplayFormat::TKind::DateTime:
      if (!Fmt.empty() && (Value.Kind == K::DateTime || Value.Kind == K::Float || Value.Kind == K::Int))
        return ReportFormatDateTime(Value.AsFloat(), Fmt);
      break;
    case TReportDisplayFormat::TKind::Boolean:
      if (!Fmt.empty() && Value.Kind != K::Null) {
        size_t C = Fmt.find(',');
        std::string No = C == std::string::npos ? Fmt : Fmt.substr(0, C);
        std::string Yes = C == std::string::npos ? Fmt : Fmt.substr(C + 1);
        return AsBool(Value) ? Yes : No;
      }
      break;
    case TReportDisplayFormat::TKind::Text:
      break;
  }
  switch (Value.Kind) {
    case K::Null:
    case K::Bytes:
      return {};
    case K::Bool:
      return Value.I ? "True" : "False";
    case K::Int:
      return std::to_string(Value.I);
    case K::Float:
      return FloatText(Value.F, Format.DecimalSeparator);
    case K::Text:
      return Value.S;
    case K::DateTime: {
      double Day = std::floor(Value.F);
      bool HasTime = Value.F - Day > 1e-9;
      if (Day == 0 && HasTime) return ReportFormatDateTime(Value.F, "hh:nn:ss");
      return ReportFormatDateTime(Value.F, HasTime ? "dd.mm.yyyy hh:nn:ss" : "dd.mm.yyyy");
    }
  }
  return {};
}

namespace {

// Where the delimiter closing the expression that starts at From stands in Text (nested
// pairs count, quoted texts are skipped); npos when it is not closed.
size_t ClosingDelimiter(std::string_view Text, size_t From, std::string_view Open, std::string_view Close) {
  size_t J = From;
  int Depth = 1;
  char Quote = 0;
  while (J < Text.size()) {
    char C = Text[J];
    if (Quote) {
      if (C == Quote) Quote = 0;
      ++J;
      continue;
    }
    if (C == '\'' || C == '"') {
      Quote = C;
      ++J;
      continue;
    }
    if (Text.substr(J, Open.size()) == Open && Open != Close) {
      ++Depth;
      J += Open.size();
      continue;
    }
    if (Text.substr(J, Close.size()) == Close) {
      if (--Depth == 0) return J;
      J += Close.size();
      continue;
    }
    ++J;
  }
  return std::string_view::npos;
}

// A format tag " #n..." / " #d..." / " #b..." after the expression, outside quotes: it
// replaces the memo's display format and is cut off the expression.
void TakeFormatTag(std::string_view& Expr, TReportDisplayFormat& Fmt) {
  char Q = 0;
  for (size_t K = 0; K + 2 < Expr.size(); ++K) {
    char C = Expr[K];
    if (InQuotes(C, Q)) continue;
    if (C == '#' && K > 0 && Expr[K - 1] == ' ') {
      char T = static_cast<char>(std::tolower(static_cast<unsigned char>(Expr[K + 1])));
      if (T == 'n' || T == 'd' || T == 'b') {
        Fmt.Kind = T == 'n'
                       ? TReportDisplayFormat::TKind::Numeric
                       : (T == 'd' ? TReportDisplayFormat::TKind::DateTime : TReportDisplayFormat::TKind::Boolean);
        Fmt.FormatStr = std::string(Expr.substr(K + 2));
        Expr = Expr.substr(0, K);
        return;
      }
    }
  }
}

}  // namespace

std::string ReportExpandText(std::string_view Text, std::string_view Open, std::string_view Close,
                             const TReportObject& Memo, TReportExprHost& Host,
                             const std::function<void(const std::string&)>& OnError) {
  if (Open.empty() || Close.empty()) return std::string(Text);
  std::string Out;
  size_t I = 0;
  while (I < Text.size()) {
    size_t S = Text.find(Open, I);
    if (S == std::string_view::npos) {
      Out += Text.substr(I);
      break;
    }
    Out += Text.substr(I, S - I);
    size_t J = ClosingDelimiter(Text, S + Open.size(), Open, Close);
    if (J == std::string_view::npos) {  // no closing delimiter: plain text
      Out += Text.substr(S);
      break;
    }
    std::string_view Expr = Text.substr(S + Open.size(), J - S - Open.size());
    I = J + Close.size();

    TReportDisplayFormat Fmt = Memo.DisplayFormat;
    TakeFormatTag(Expr, Fmt);
    std::string Error;
    TReportValue V = ReportEvaluate(Expr, Host, Error);
    if (!Error.empty()) {
      OnError("[" + std::string(Expr) + "]: " + Error);
      continue;
    }
    if (Memo.HideZeros && V.IsNumber() && V.AsFloat() == 0) continue;
    Out += ReportFormatValue(V, Fmt);
  }
  return Out;
}

}  // namespace kweb
