// The time to prepare one tall text split over many pages: a memo of N sentences on an
// 80 x 200 mm page, with and without "Page N of M" in the page footer (the page total
// makes the layout run twice). Every bill of the process waits on the print lock while
// one is prepared, so this time is what the others wait.
//
//   build/release/bench/kweb_reportbench [sentences ...]   (default: 400 800 1600)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "platform/report/Report.h"

namespace {

std::string Template(bool Total) {
  std::string Footer = Total ? "Page [Page#] of [TotalPages#]" : "Page [Page#]";
  return R"(<?xml version="1.0" encoding="utf-8"?>
<TfrxReport>
  <TfrxDataPage Name="Data"/>
  <TfrxReportPage Name="Ticket" PaperWidth="80" PaperHeight="200" LeftMargin="3" RightMargin="3" TopMargin="3" BottomMargin="3">
    <TfrxReportTitle Name="Title" Top="10" Height="20" Width="280">
      <TfrxMemoView Name="TitleText" Left="0" Top="0" Width="280" Height="18" Text="Notes"/>
    </TfrxReportTitle>
    <TfrxMasterData Name="Rows" Top="40" Height="20" Width="280" DataSetName="Rows" Stretched="True" AllowSplit="True">
      <TfrxMemoView Name="Story" Left="0" Top="0" Width="280" Height="20" StretchMode="smActualHeight" Text="[Rows.&quot;NOTE&quot;]"/>
    </TfrxMasterData>
    <TfrxPageFooter Name="PageFoot" Top="90" Height="20" Width="280">
      <TfrxMemoView Name="PageNo" Left="0" Top="0" Width="280" Height="18" Text=")" +
         Footer + R"("/>
    </TfrxPageFooter>
  </TfrxReportPage>
</TfrxReport>)";
}

}  // namespace

int main(int Argc, char** Argv) {
  std::vector<int> Counts;
  for (int I = 1; I < Argc; ++I) Counts.push_back(std::atoi(Argv[I]));
  if (Counts.empty()) Counts = {400, 800, 1600};
  std::printf("%10s %12s %8s %10s\n", "sentences", "page total", "pages", "seconds");
  for (int N : Counts)
    for (bool Total : {false, true}) {
      std::string Story;
      for (int I = 1; I <= N; ++I) {
        char S[96];
        std::snprintf(S, sizeof S, "Предложение номер Ф%04d рассказывает о блюде дня. ", I);
        Story += S;
      }
      kweb::TReport R;
      if (std::string Err = R.LoadFromBytes(Template(Total)); !Err.empty()) {
        std::fprintf(stderr, "template: %s\n", Err.c_str());
        return 1;
      }
      auto D = std::make_shared<kweb::TReportDataset>("Rows");
      D->SetFields({"NOTE"});
      D->AddRow({kweb::TReportValue::FromText(Story)});
      R.SetDataset(D);
      auto Start = std::chrono::steady_clock::now();
      std::string Err = R.PrepareReport();
      double Seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - Start).count();
      if (!Err.empty()) {
        std::fprintf(stderr, "prepare: %s\n", Err.c_str());
        return 1;
      }
      std::printf("%10d %12s %8zu %10.2f\n", N, Total ? "yes" : "no", R.PreparedPages().size(), Seconds);
    }
  return 0;
}
