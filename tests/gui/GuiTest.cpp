// The configuration window on real settings and description files in a temporary
// folder, driven through its controls (offscreen platform).
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QPlainTextEdit>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QDialogButtonBox>
#include <QKeyEvent>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlTableModel>
#include <QHeaderView>
#include <QTableView>
#include <QTest>
#include <QSqlDriver>
#include <QToolTip>
#include <QTreeWidget>
#include <sqlite3.h>

#include <cstdlib>
#include <deque>

#include "app/KWeb.GUI.Pipe.h"
#include "app/KWeb.GUI.WebApi.h"
#include "app/KWeb.GUI.h"
#include "model/KWeb.Commons.h"
#include "model/KWeb.Model.Pipe.h"
#include "model/KWeb.Model.WebApi.h"
#include "platform/Log.h"
#include "tests/common/TestCommon.h"

using namespace kweb;

QT_BEGIN_NAMESPACE
inline void PrintTo(const QString& S, std::ostream* Os) { *Os << '"' << S.toStdString() << '"'; }
QT_END_NAMESPACE

namespace {

QApplication& App() {
  static int Argc = 1;
  static char Name[] = "gui_test";
  static char* Argv[] = {Name, nullptr};
  if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  // Never destroyed: the SQL layer's own statics go before a static application would.
  static QApplication* A = new QApplication(Argc, Argv);
  return *A;
}

// Another program holding a file: an exclusive transaction on a connection of its own,
// ended (and the file released) when the object goes or on Release.
class THeldFile {
 public:
  explicit THeldFile(const std::string& File) {
    sqlite3* Raw = nullptr;
    const int Rc = sqlite3_open(File.c_str(), &Raw);
    FDb.reset(Raw);
    Held = Rc == SQLITE_OK && sqlite3_exec(Raw, "begin exclusive", nullptr, nullptr, nullptr) == SQLITE_OK;
  }
  void Release() { FDb.reset(); }
  bool Held = false;

 private:
  std::unique_ptr<sqlite3, int (*)(sqlite3*)> FDb{nullptr, &sqlite3_close};
};

// The SQLite connection of the window whose Qt connection name starts with Prefix.
sqlite3* WindowConnection(const QString& Prefix) {
  for (const QString& Name : QSqlDatabase::connectionNames())
    if (Name.startsWith(Prefix)) {
      const QVariant H = QSqlDatabase::database(Name, false).driver()->handle();
      return *static_cast<sqlite3* const*>(H.data());
    }
  return nullptr;
}

class ConfigWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    App();
    TLogSettings L;
    L.FileName = Dir.File("gui.log");
    LogOpen(L);
    Dbs = OpenDatabases(Dir.File("kwebserver"));
    GuiAsk = [this](QWidget*, const QString& Text, QMessageBox::StandardButtons) {
      Asked.push_back(Text);
      return Answer;
    };
    GuiInput = [this](QWidget*, const QString&, const QString&, QString& Value) {
      if (Names.empty()) return false;
      Value = Names.front();
      Names.pop_front();
      return true;
    };
    Form = std::make_unique<TKWebMainForm>(Dbs);
    Form->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(Form.get()));
    // Focus moves as it does for the operator only in the active window.
    Form->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(Form.get()));
    Frame = Form->FPipeFrame;
    ASSERT_NE(Frame, nullptr);
  }
  void TearDown() override {
    Form.reset();  // may still ask (an open editor commits): answered by the test's hook
    GuiAsk = nullptr;
    GuiInput = nullptr;
    CloseDatabases(Dbs);
    LogClose();
  }
  std::string LogText() {
    LogFlush();
    return test::ReadFile(Dir.File("gui.log"));
  }
  static size_t Count(const std::string& Text, const std::string& What) {
    size_t N = 0;
    for (size_t At = Text.find(What); At != std::string::npos; At = Text.find(What, At + 1)) ++N;
    return N;
  }
  // Types into an edit as the operator does.
  static void Type(QLineEdit* E, const QString& Text) {
    E->selectAll();
    bool Ascii = true;
    for (QChar C : Text) Ascii = Ascii && C.unicode() < 0x80;
    if (Ascii) {
      QTest::keyClicks(E, Text);
    } else {  // the test library types ASCII only
      E->setText(Text);
      emit E->textEdited(Text);
    }
  }
  // Types each character into whatever field has the focus at that moment, as the
  // keyboard does: a field that loses the focus while the operator types loses the text.
  static void TypeAtFocus(const QString& Text) {
    for (QChar C : Text) {
      QWidget* W = QApplication::focusWidget();
      ASSERT_NE(W, nullptr);
      const int Key = C.unicode() < 0x80 ? QChar(C).toUpper().unicode() : int(Qt::Key_unknown);
      QKeyEvent Press(QEvent::KeyPress, Key, Qt::NoModifier, QString(C));
      QKeyEvent Release(QEvent::KeyRelease, Key, Qt::NoModifier, QString(C));
      QApplication::sendEvent(W, &Press);
      QApplication::sendEvent(W, &Release);
    }
  }
  // A click into a field, then typing: the field keeps the focus and the whole text.
  static void ClickAndType(QLineEdit* E, const QString& Text) {
    QTest::mouseClick(E, Qt::LeftButton, Qt::NoModifier, QPoint(E->width() - 4, E->height() / 2));
    ASSERT_EQ(QApplication::focusWidget(), E) << E->objectName().toStdString();
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_A, Qt::ControlModifier);  // replace what is there
    TypeAtFocus(Text);
    EXPECT_EQ(QApplication::focusWidget(), E);
  }
  static void Pick(QComboBox* B, int Index) {
    B->setCurrentIndex(Index);
    emit B->activated(Index);
  }
  TKWebApiFrame* OpenApi() {
    Form->RunWebAPISettings->trigger();
    return Form->FWebApiFrame;
  }

  test::TTempDir Dir;
  TKWebDatabases Dbs;
  std::unique_ptr<TKWebMainForm> Form;
  TKWebPipeFrame* Frame = nullptr;
  QMessageBox::StandardButton Answer = QMessageBox::Yes;
  std::vector<QString> Asked;
  std::deque<QString> Names;
};

TEST_F(ConfigWindow, OpensOnTheDefaultPipeWithTitleMenuAndMaskedPasswords) {
  EXPECT_EQ(Form->windowTitle().toStdString(), ServerTitle());
  EXPECT_EQ(Form->windowTitle(), "Korvex Web Server x64 at the Local mode");
  EXPECT_FALSE(Form->RunPasAPISettings->isEnabled());
  EXPECT_EQ(Form->KWebStatusPanel->text(), "Настройка Pipe-каналов");
  EXPECT_EQ(Frame->PipesProxy->rowCount(), 1);
  EXPECT_EQ(Frame->CurrentPipeID(), 1);
  EXPECT_EQ(Frame->WebName->text(), "Pipe-канал");
  EXPECT_EQ(Frame->WebPort->text(), "7200");
  EXPECT_EQ(Frame->PASName->text(), "SQL СУБД");
  EXPECT_EQ(Frame->DBFileName->text(), "D:\\DB\\DATABASE.FDB");
  EXPECT_TRUE(Frame->PASDBPanel->isVisible());
  EXPECT_FALSE(Frame->PASHttpPanel->isVisible());
  EXPECT_EQ(Frame->WebTimeOutUnit->text(), "sec for check connection");
  for (QLineEdit* P : {Frame->DBPassword, Frame->HttpPassword, Frame->WebPassword})
    EXPECT_EQ(P->echoMode(), QLineEdit::Password);
  EXPECT_FALSE(Frame->btnSave->isEnabled());
  EXPECT_FALSE(Frame->btnCancel->isEnabled());
  EXPECT_TRUE(Frame->TestButtonRow->isEnabled());
}

TEST_F(ConfigWindow, EditingAFieldAndSavingWritesTheRow) {
  Type(Frame->DBAddress, "db.example'; drop table Pipe;--");
  Type(Frame->WebURI, "api/v2");
  // The pipe's check box in the list.
  const QModelIndex Enabled = Frame->PipesProxy->index(0, Frame->CdsPipes->fieldIndex("Enabled"));
  EXPECT_EQ(Enabled.data(Qt::CheckStateRole), Qt::Checked);
  Frame->PipesProxy->setData(Enabled, Qt::Unchecked, Qt::CheckStateRole);
  EXPECT_TRUE(Frame->btnSave->isEnabled());
  EXPECT_FALSE(Frame->TestButtonRow->isEnabled());
  QTest::mouseClick(Frame->btnSave, Qt::LeftButton);
  EXPECT_FALSE(Frame->btnSave->isEnabled());
  EXPECT_TRUE(Frame->TestButtonRow->isEnabled());
  auto PAS = ReadPASettings(*Dbs.Settings, 1);
  ASSERT_TRUE(PAS);
  EXPECT_EQ(PAS->Address, "db.example'; drop table Pipe;--");
  EXPECT_EQ(PAS->Login, "SYSDBA");
  auto Web = ReadWebSettings(*Dbs.Settings, 1);
  ASSERT_TRUE(Web);
  EXPECT_EQ(Web->URI, "api/v2");
  EXPECT_EQ(Dbs.Settings->Count("Pipe"), 1);
  EXPECT_TRUE(ReadEnabledPipes(*Dbs.Settings).empty());
}

TEST_F(ConfigWindow, ConnectionKindsChooseTheirPanels) {
  struct TCase {
    int Kind;
    QWidget* Shown;
  } Cases[] = {{3, Frame->PASHttpPanel}, {1, Frame->PASHttpPanel}, {2, Frame->PASOlePanel}, {0, Frame->PASDBPanel}};
  for (const auto& C : Cases) {
    Pick(Frame->PASConnection, C.Kind);
    for (QWidget* P : {Frame->PASDBPanel, Frame->PASHttpPanel, Frame->PASOlePanel})
      EXPECT_EQ(P->isVisible(), P == C.Shown) << C.Kind;
  }
  Pick(Frame->WebConnection, 1);
  EXPECT_EQ(Frame->WebTimeOutUnit->text(), "min for user session");
  Pick(Frame->WebConnection, 0);
  EXPECT_EQ(Frame->WebTimeOutUnit->text(), "sec for check connection");
  Pick(Frame->WebConnection, 1);
  Pick(Frame->PASConnection, 3);
  ASSERT_TRUE(Frame->SaveUpdates());
  EXPECT_EQ(ReadWebSettings(*Dbs.Settings, 1)->Connection, webHttpConnection);
  EXPECT_EQ(ReadPASettings(*Dbs.Settings, 1)->Connection, dbPipeConnection);
}

TEST_F(ConfigWindow, NewPipesGetRisingIDsAndTheirSettingsRowsByTyping) {
  Frame->InsertPipe();
  EXPECT_EQ(Frame->CurrentPipeID(), 2);
  EXPECT_TRUE(Frame->btnSave->isEnabled());
  // A pipe without rows shows empty settings; typing makes its rows.
  EXPECT_EQ(Frame->WebName->text(), "");
  Type(Frame->WebName, "Хост");
  Type(Frame->DBAddress, "fb.local");
  Frame->InsertPipe();
  EXPECT_EQ(Frame->CurrentPipeID(), 3);
  ASSERT_TRUE(Frame->SaveUpdates());

  auto Pipes = Dbs.Settings->List("Pipe");
  ASSERT_EQ(Pipes.size(), 3u);
  EXPECT_EQ(Pipes[1]["Name"], "Pipe-канал #2");
  EXPECT_EQ(Pipes[1]["Enabled"], false);
  EXPECT_EQ(Pipes[2]["Name"], "Pipe-канал #3");
  auto Web = ReadWebSettings(*Dbs.Settings, 2);
  ASSERT_TRUE(Web);
  EXPECT_EQ(Web->Name, "Хост");
  EXPECT_EQ(ReadPASettings(*Dbs.Settings, 2)->Address, "fb.local");
  EXPECT_FALSE(ReadWebSettings(*Dbs.Settings, 3));
  // The settings of pipe 1 are untouched.
  EXPECT_EQ(ReadWebSettings(*Dbs.Settings, 1)->Name, "Pipe-канал");
}

TEST_F(ConfigWindow, DeletingAPipeRemovesItsSettingsRowsAndTheLastPipeStays) {
  Frame->InsertPipe();
  Type(Frame->WebName, "W2");
  Type(Frame->PASName, "P2");
  ASSERT_TRUE(Frame->SaveUpdates());
  ASSERT_TRUE(Frame->SelectPipe(2));

  Answer = QMessageBox::No;
  Frame->DeletePipe();
  EXPECT_EQ(Frame->PipesProxy->rowCount(), 2);
  Answer = QMessageBox::Yes;
  Frame->DeletePipe();
  ASSERT_EQ(Asked.size(), 2u);
  EXPECT_EQ(Asked[0], "Вы действительно хотите удалить настройки pipe-канала?");
  EXPECT_EQ(Frame->PipesProxy->rowCount(), 1);
  EXPECT_EQ(Dbs.Settings->Count("Pipe"), 2) << "nothing is written before Сохранить";
  ASSERT_TRUE(Frame->SaveUpdates());
  EXPECT_EQ(Dbs.Settings->Count("Pipe"), 1);
  EXPECT_FALSE(ReadWebSettings(*Dbs.Settings, 2));
  EXPECT_FALSE(ReadPASettings(*Dbs.Settings, 2));
  EXPECT_TRUE(ReadWebSettings(*Dbs.Settings, 1));

  Frame->DeletePipe();  // the only pipe left
  EXPECT_EQ(Frame->PipesProxy->rowCount(), 1);
  EXPECT_FALSE(Frame->btnSave->isEnabled());
}

TEST_F(ConfigWindow, CancelDropsEveryPendingChangeAndIDsKeepRising) {
  Frame->InsertPipe();
  Type(Frame->WebName, "lost");
  ASSERT_TRUE(Frame->SelectPipe(1));
  Type(Frame->WebURI, "changed");
  QTest::mouseClick(Frame->btnCancel, Qt::LeftButton);
  EXPECT_EQ(Frame->PipesProxy->rowCount(), 1);
  EXPECT_EQ(Frame->WebURI->text(), "pipeapi/v1");
  ASSERT_TRUE(Frame->SaveUpdates());
  EXPECT_EQ(ReadWebSettings(*Dbs.Settings, 1)->URI, "pipeapi/v1");
  EXPECT_EQ(Dbs.Settings->Count("WebSettings"), 1);
  Frame->InsertPipe();
  EXPECT_EQ(Frame->CurrentPipeID(), 3);
}

TEST_F(ConfigWindow, ExitAsksAboutPendingChanges) {
  Form->FPipeFrame->btnExit->click();  // nothing pending: closes at once
  EXPECT_TRUE(Asked.empty());
  EXPECT_FALSE(Form->isVisible());
  Form->show();

  Type(Frame->WebPort, "8080");
  Answer = QMessageBox::Cancel;
  Frame->btnExit->click();
  EXPECT_TRUE(Form->isVisible());
  ASSERT_EQ(Asked.size(), 1u);
  EXPECT_EQ(Asked[0], "Сохранить измененные настройки?");
  // The title bar's close asks as well.
  Form->close();
  EXPECT_TRUE(Form->isVisible());
  Answer = QMessageBox::Yes;
  Frame->btnExit->click();
  EXPECT_FALSE(Form->isVisible());
  EXPECT_EQ(ReadWebSettings(*Dbs.Settings, 1)->Port, "8080");
}

// The text columns of a stored settings row, each against what the operator typed.
template <class TRow>
void ExpectStored(const std::optional<TRow>& Row,
                  std::initializer_list<std::pair<std::string TRow::*, const char*>> Fields) {
  ASSERT_TRUE(Row);
  for (const auto& [Field, Value] : Fields) EXPECT_EQ((*Row).*Field, Value);
}

// Fields driven as the operator drives them: a click or Tab into the next field stores
// the pending edit, and neither the focus nor the typed text may move elsewhere.
TEST_F(ConfigWindow, TypedTextStaysInTheFieldItWasTypedInto) {
  ClickAndType(Frame->WebURI, "api/v3");
  // Into a field of the provider's panel, then on by Tab.
  ClickAndType(Frame->DBAddress, "db.local");
  ASSERT_EQ(QApplication::focusWidget(), Frame->DBAddress);
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
  ASSERT_EQ(QApplication::focusWidget(), Frame->DBPort);
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_A, Qt::ControlModifier);
  TypeAtFocus("3051");
  // Back to the Web panel: the provider row is stored on the way.
  ClickAndType(Frame->WebPassword, "Secret-1");
  ClickAndType(Frame->WebUser, "root");
  ClickAndType(Frame->PASName, "Склад");
  QTest::mouseClick(Frame->btnSave, Qt::LeftButton);
  ASSERT_FALSE(Frame->btnSave->isEnabled()) << "not saved";

  ExpectStored(ReadWebSettings(*Dbs.Settings, 1), {{&TSQLWebSettings::URI, "api/v3"},
                                    {&TSQLWebSettings::Password, "Secret-1"},
                                    {&TSQLWebSettings::User, "root"},
                                    {&TSQLWebSettings::Name, "Pipe-канал"},
                                    {&TSQLWebSettings::Port, "7200"}});
  ExpectStored(ReadPASettings(*Dbs.Settings, 1), {{&TSQLPASettings::Address, "db.local"},
                                   {&TSQLPASettings::Port, "3051"},
                                   {&TSQLPASettings::Name, "Склад"},
                                   {&TSQLPASettings::Login, "SYSDBA"}});
}

TEST_F(ConfigWindow, ANewPipeKeepsWholeValuesInTheRowsTypingMakes) {
  QTest::mouseClick(Frame->PipeGrid->viewport(), Qt::LeftButton);
  QTest::keyClick(Frame->PipeGrid, Qt::Key_Insert);
  ASSERT_EQ(Frame->CurrentPipeID(), 2);
  // The first character makes the settings row; the rest must follow it.
  ClickAndType(Frame->WebAddress, "127.0.0.1");
  ClickAndType(Frame->WebPort, "8081");
  ClickAndType(Frame->DBAddress, "10.0.0.5");
  ClickAndType(Frame->DBFileName, "/var/db/shop.fdb");
  ASSERT_TRUE(Frame->SaveUpdates());

  ExpectStored(ReadWebSettings(*Dbs.Settings, 2), {{&TSQLWebSettings::Address, "127.0.0.1"},
                                    {&TSQLWebSettings::Port, "8081"},
                                    {&TSQLWebSettings::Name, ""}});
  ExpectStored(ReadPASettings(*Dbs.Settings, 2), {{&TSQLPASettings::Address, "10.0.0.5"},
                                   {&TSQLPASettings::FileName, "/var/db/shop.fdb"},
                                   {&TSQLPASettings::Name, ""}});
  EXPECT_EQ(Dbs.Settings->Count("WebSettings"), 2);
  EXPECT_EQ(Dbs.Settings->Count("PASettings"), 2);
}

TEST_F(ConfigWindow, PipeNamesAreRequiredShortAndDeletedByTheirButton) {
  const int NameC = Frame->CdsPipes->fieldIndex("Name");
  // The name's editor takes at most 30 characters; an empty name is refused.
  const QModelIndex Name = Frame->PipesProxy->index(0, NameC);
  Frame->PipeGrid->setCurrentIndex(Name);
  Frame->PipeGrid->edit(Name);
  auto* Editor = Frame->PipeGrid->viewport()->findChild<QLineEdit*>();
  ASSERT_NE(Editor, nullptr);
  EXPECT_EQ(Editor->maxLength(), 30);
  Editor->clear();
  QTest::keyClick(Editor, Qt::Key_Return);
  QApplication::processEvents();  // the view commits the editor's text when it comes back
  ASSERT_FALSE(Asked.empty());
  EXPECT_EQ(Asked.back(), "Введите название pipe-канала: оно не может быть пустым.");
  EXPECT_EQ(Frame->PipesProxy->index(0, NameC).data().toString(), "Pipe-канал #1");

  // A name too long (however it came) is not written.
  Frame->PipesProxy->setData(Frame->PipesProxy->index(0, NameC), QString(31, u'x'), Qt::EditRole);
  EXPECT_FALSE(Frame->SaveUpdates());
  EXPECT_EQ(Asked.back(), "Название pipe-канала длиннее 30 символов: сократите его.");
  EXPECT_EQ(Dbs.Settings->List("Pipe")[0]["Name"], "Pipe-канал #1");
  Frame->PipesProxy->setData(Frame->PipesProxy->index(0, NameC), QString(30, u'x'), Qt::EditRole);
  ASSERT_TRUE(Frame->SaveUpdates());
  EXPECT_EQ(Dbs.Settings->List("Pipe")[0]["Name"], std::string(30, 'x'));

  // The delete button on the name of the second pipe.
  Frame->InsertPipe();
  ASSERT_TRUE(Frame->SaveUpdates());
  const QRect Cell = Frame->PipeGrid->visualRect(Frame->PipesProxy->index(1, NameC));
  const QPoint Button = TKNameDelegate::ButtonRect(Cell).center();
  Answer = QMessageBox::Yes;
  QTest::mouseClick(Frame->PipeGrid->viewport(), Qt::LeftButton, Qt::NoModifier, Button);
  EXPECT_EQ(Asked.back(), "Вы действительно хотите удалить настройки pipe-канала?");
  EXPECT_EQ(Frame->PipesProxy->rowCount(), 1);
  ASSERT_TRUE(Frame->SaveUpdates());
  EXPECT_EQ(Dbs.Settings->Count("Pipe"), 1);
}

TEST_F(ConfigWindow, AFailedSaveKeepsTheChangesAndSaysWhyInASentence) {
  // Another program holds the settings file (released on every way out).
  THeldFile Lock(Dbs.SettingsProps->ServerName);
  ASSERT_TRUE(Lock.Held);
  ClickAndType(Frame->WebPort, "9090");
  EXPECT_FALSE(Frame->SaveUpdates());
  Lock.Release();
  ASSERT_FALSE(Asked.empty());
  EXPECT_TRUE(Asked.back().startsWith("Настройки не сохранены: файл настроек занят другой программой")) << Asked.back().toStdString();
  EXPECT_FALSE(Asked.back().contains("locked"));
  EXPECT_TRUE(Frame->btnSave->isEnabled());
  ASSERT_TRUE(Frame->SaveUpdates());
  EXPECT_EQ(ReadWebSettings(*Dbs.Settings, 1)->Port, "9090");
}

TEST_F(ConfigWindow, QtsOwnButtonsSpeakRussian) {
  InstallRussianTranslations(App());
  QMessageBox Box(QMessageBox::Question, QString(), "?", QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel);
  auto Text = [&](QMessageBox::StandardButton B) { return Box.button(B)->text().remove('&'); };
  EXPECT_EQ(Text(QMessageBox::Yes), "Да");
  EXPECT_EQ(Text(QMessageBox::No), "Нет");
  EXPECT_EQ(Text(QMessageBox::Cancel), "Отмена");
  QDialogButtonBox Open(QDialogButtonBox::Open);
  EXPECT_EQ(Open.button(QDialogButtonBox::Open)->text().remove('&'), "Открыть");
  // The pipe list shows no English captions.
  EXPECT_FALSE(Frame->PipeGrid->horizontalHeader()->isVisible());
}

// ---- description editor -------------------------------------------------------------

TEST_F(ConfigWindow, DescriptionTreeAddsRenamesAndDeletesAtEveryLevel) {
  TKWebApiFrame* Api = OpenApi();
  ASSERT_NE(Api, nullptr);
  EXPECT_EQ(Form->KWebStatusPanel->text(), "Настройка Web API");
  QTreeWidget* Tree = Api->GroupTree;
  QTreeWidgetItem* Root = Tree->topLevelItem(0);
  ASSERT_NE(Root, nullptr);
  EXPECT_EQ(Root->text(0), "Структура Web API");
  Tree->setCurrentItem(Root);
  EXPECT_FALSE(Api->ElementPanel->isVisible());

  Names = {"Справочники", "Товары", "Товары", "List", "Справочники"};
  Api->AddNodeExecute();  // group
  QTreeWidgetItem* Group = Tree->currentItem();
  ASSERT_EQ(TKWebApiFrame::KindOf(Group), TKWebApiFrame::nkGroup);
  EXPECT_TRUE(Api->ElementPanel->isVisible());
  EXPECT_FALSE(Api->MethodPanel->isVisible());
  Api->AddNodeExecute();  // object
  QTreeWidgetItem* Object = Tree->currentItem();
  ASSERT_EQ(TKWebApiFrame::KindOf(Object), TKWebApiFrame::nkObject);
  Tree->setCurrentItem(Group);
  Api->AddNodeExecute();  // the same object name under the same group: nothing
  EXPECT_EQ(Group->childCount(), 1);
  EXPECT_EQ(Dbs.WebApi->Count("ObjectAPI"), 1);
  Tree->setCurrentItem(Object);
  Api->AddNodeExecute();  // method
  QTreeWidgetItem* Method = Tree->currentItem();
  ASSERT_EQ(TKWebApiFrame::KindOf(Method), TKWebApiFrame::nkMethod);
  EXPECT_TRUE(Api->MethodPanel->isVisible());
  EXPECT_TRUE(Api->ParamPanel->isVisible());
  auto M = Dbs.WebApi->Retrieve("MethodAPI", TKWebApiFrame::IDOf(Method));
  ASSERT_TRUE(M);
  EXPECT_EQ((*M)["HttpMethod"], "      ");
  EXPECT_EQ((*M)["ObjectAPI"], TKWebApiFrame::IDOf(Object));
  Tree->setCurrentItem(Root);
  Api->AddNodeExecute();  // group names are unique across the file, whatever the case
  EXPECT_EQ(Dbs.WebApi->Count("ClassAPI"), 1);

  // Renaming from the element edit renames the node and the row.
  Tree->setCurrentItem(Method);
  Type(Api->ApiName, "ListAll");
  EXPECT_EQ(Method->text(0), "ListAll");
  EXPECT_EQ((*Dbs.WebApi->Retrieve("MethodAPI", TKWebApiFrame::IDOf(Method)))["Name"], "ListAll");
  // Details and HTTP type are written when the selection moves.
  Api->Details->setPlainText("GET /products");
  Api->HttpType->setCurrentText("POST");
  Tree->setCurrentItem(Object);
  M = Dbs.WebApi->Retrieve("MethodAPI", TKWebApiFrame::IDOf(Method));
  EXPECT_EQ((*M)["Detailed"], "GET /products");
  EXPECT_EQ((*M)["HttpMethod"], "POST");
  // From the tree's label editor.
  Object->setText(0, "Products");
  EXPECT_EQ(Api->ApiName->text(), "Products");
  EXPECT_EQ((*Dbs.WebApi->Retrieve("ObjectAPI", TKWebApiFrame::IDOf(Object)))["Name"], "Products");
  Object->setText(0, "");
  EXPECT_EQ(Object->text(0), "Products");

  // The menu follows the node.
  std::unique_ptr<QMenu> Menu(Api->PopupTreePopup());
  QStringList Texts;
  for (QAction* A : Menu->actions())
    if (!A->isSeparator()) Texts << A->text();
  EXPECT_EQ(Texts, QStringList({"Добавить метод", "Обновить API", "Развернуть все", "Свернуть все"}));

  // Only childless nodes go, from the bottom up; a method takes its parameters along.
  const int64_t MethodID = TKWebApiFrame::IDOf(Method);
  Dbs.WebApi->Add("MethodParams", {{"Name", "Own"}, {"MethodAPI", MethodID}});
  Dbs.WebApi->Add("MethodParams", {{"Name", "Shared"}, {"MethodAPI", 0}});
  Dbs.WebApi->Add("MethodParams", {{"Name", "Other"}, {"MethodAPI", MethodID + 100}});
  Tree->setCurrentItem(Group);
  Api->DeleteNodeExecute();
  EXPECT_EQ(Dbs.WebApi->Count("ClassAPI"), 1);
  Tree->setCurrentItem(Method);
  Api->DeleteNodeExecute();
  EXPECT_EQ(Dbs.WebApi->Count("MethodAPI"), 0);
  EXPECT_EQ(Dbs.WebApi->Count("MethodParams"), 1);
  Tree->setCurrentItem(Object);
  Api->DeleteNodeExecute();
  EXPECT_EQ(Dbs.WebApi->Count("ObjectAPI"), 0);
  Tree->setCurrentItem(Group);
  Api->DeleteNodeExecute();
  EXPECT_EQ(Dbs.WebApi->Count("ClassAPI"), 0);
  EXPECT_EQ(Root->childCount(), 0);
}

TEST_F(ConfigWindow, RebuildHangsOrphansAndReselectsTheSamePosition) {
  const int64_t G = Dbs.WebApi->Add("ClassAPI", {{"Name", "G"}});
  const int64_t O = Dbs.WebApi->Add("ObjectAPI", {{"Name", "O"}, {"ClassAPI", G}});
  Dbs.WebApi->Add("MethodAPI", {{"Name", "M"}, {"ObjectAPI", O}});
  Dbs.WebApi->Add("ObjectAPI", {{"Name", "Orphan"}, {"ClassAPI", 0}});
  Dbs.WebApi->Add("MethodAPI", {{"Name", "OrphanM"}, {"ObjectAPI", 0}});
  TKWebApiFrame* Api = OpenApi();
  QTreeWidgetItem* Group = Api->GroupTree->topLevelItem(0)->child(0);
  ASSERT_NE(Group, nullptr);
  ASSERT_EQ(Group->childCount(), 2);
  EXPECT_EQ(Group->child(1)->text(0), "Orphan");
  ASSERT_EQ(Group->child(1)->childCount(), 1);
  EXPECT_EQ(Group->child(1)->child(0)->text(0), "OrphanM");
  Api->GroupTree->setCurrentItem(Group->child(0));
  Group->child(0)->setExpanded(true);
  Api->RefreshAPIExecute();
  QTreeWidgetItem* Now = Api->GroupTree->currentItem();
  ASSERT_NE(Now, nullptr);
  EXPECT_EQ(Now->text(0), "O");
  EXPECT_TRUE(Now->isExpanded());
}

TEST_F(ConfigWindow, ParametersGetDefaultsDropWithoutNameAndMoveByDrag) {
  const int64_t G = Dbs.WebApi->Add("ClassAPI", {{"Name", "G"}});
  const int64_t O = Dbs.WebApi->Add("ObjectAPI", {{"Name", "O"}, {"ClassAPI", G}});
  const int64_t M = Dbs.WebApi->Add("MethodAPI", {{"Name", "M"}, {"ObjectAPI", O}});
  for (const char* N : {"A", "B", "C"}) Dbs.WebApi->Add("MethodParams", {{"Name", N}, {"MethodAPI", M}});
  Dbs.WebApi->Execute("insert into MethodParams (Name) values ('Loose')");  // MethodAPI NULL: shown by every method
  TKWebApiFrame* Api = OpenApi();
  QTreeWidgetItem* Method = Api->GroupTree->topLevelItem(0)->child(0)->child(0)->child(0);
  Api->GroupTree->setCurrentItem(Method);
  ASSERT_EQ(Api->ParamsProxy->rowCount(), 4);

  // A new row, and one left without a name.
  QSqlTableModel* P = Api->CdsParams.get();
  for (const char* N : {"D", ""}) {
    const int R = P->rowCount();
    P->insertRow(R);
    P->setData(P->index(R, P->fieldIndex("Name")), N);
  }
  Api->FlushEdits();
  auto D = Dbs.WebApi->List("MethodParams", "Name=?", {"D"});
  ASSERT_EQ(D.size(), 1u);
  EXPECT_EQ(D[0]["MethodAPI"], M);
  EXPECT_EQ(D[0]["IsRequired"], false);
  EXPECT_EQ(D[0]["ValueType"], "String");
  EXPECT_EQ(D[0]["OrderNum"], 5);  // four rows written before it
  EXPECT_EQ(Dbs.WebApi->Count("MethodParams"), 5);
  // Numbering took the loose parameter over into this method.
  auto Loose = Dbs.WebApi->List("MethodParams", "Name=?", {"Loose"});
  EXPECT_EQ(Loose[0]["MethodAPI"], M);

  Api->GroupTree->setCurrentItem(Method->parent());
  Api->GroupTree->setCurrentItem(Method);
  auto Order = [&] {
    std::string S;
    for (int R = 0; R < Api->ParamsProxy->rowCount(); ++R)
      S += Api->ParamsProxy->index(R, P->fieldIndex("Name")).data().toString().toStdString();
    return S;
  };
  // The loose row had no number and came first; the numbering kept that order.
  EXPECT_EQ(Order(), "LooseABCD");
  Api->MoveParam(0, 2);
  EXPECT_EQ(Order(), "ABLooseCD");
  EXPECT_EQ(Dbs.WebApi->List("MethodParams", "Name=?", {"Loose"})[0]["OrderNum"], 3);
  EXPECT_EQ(Dbs.WebApi->List("MethodParams", "Name=?", {"A"})[0]["OrderNum"], 1);
  EXPECT_EQ(Dbs.WebApi->List("MethodParams", "Name=?", {"B"})[0]["OrderNum"], 2);

  Answer = QMessageBox::Yes;
  Api->ParamsGrid->setCurrentIndex(Api->ParamsProxy->index(0, P->fieldIndex("Name")));
  Api->DeleteParam();
  Api->FlushEdits();
  EXPECT_EQ(Dbs.WebApi->List("MethodParams", "Name=?", {"A"}).size(), 0u);
  EXPECT_EQ(Asked.back(), "Вы действительно хотите удалить выделенный параметр?");
}

TEST_F(ConfigWindow, NewParametersAreNumberedOneByOneAndCarryTheirButtonsAndHints) {
  const int64_t G = Dbs.WebApi->Add("ClassAPI", {{"Name", "G"}});
  const int64_t O = Dbs.WebApi->Add("ObjectAPI", {{"Name", "O"}, {"ClassAPI", G}});
  const int64_t M = Dbs.WebApi->Add("MethodAPI", {{"Name", "M"}, {"ObjectAPI", O}});
  TKWebApiFrame* Api = OpenApi();
  QTreeWidgetItem* Method = Api->GroupTree->topLevelItem(0)->child(0)->child(0)->child(0);
  Api->GroupTree->setCurrentItem(Method);
  ASSERT_EQ(Api->ParamsProxy->rowCount(), 0);
  QSqlTableModel* P = Api->CdsParams.get();
  const int NameC = P->fieldIndex("Name");

  // Insert opens the new row's name for typing; the empty editor shows the placeholder.
  for (const char* Name : {"FIRST", "SECOND"}) {
    QTest::mouseClick(Api->ParamsGrid->viewport(), Qt::LeftButton);
    QTest::keyClick(Api->ParamsGrid, Qt::Key_Insert);
    auto* Editor = qobject_cast<QLineEdit*>(QApplication::focusWidget());
    ASSERT_NE(Editor, nullptr);
    EXPECT_EQ(Editor->placeholderText(), "Название параметра");
    TypeAtFocus(Name);
    QTest::keyClick(Editor, Qt::Key_Return);
    QApplication::processEvents();
  }
  Api->GroupTree->setCurrentItem(Method->parent());  // writes the pending rows
  auto Num = [&](const char* Name) { return Dbs.WebApi->List("MethodParams", "Name=?", {Name}).at(0)["OrderNum"]; };
  EXPECT_EQ(Num("FIRST"), 1);
  EXPECT_EQ(Num("SECOND"), 2);
  EXPECT_EQ(Dbs.WebApi->List("MethodParams", "Name=?", {"SECOND"}).at(0)["MethodAPI"], M);

  // Hints of the fields; the type column shows its list whole.
  Api->GroupTree->setCurrentItem(Method);
  ASSERT_EQ(Api->ParamsProxy->rowCount(), 2);
  const struct {
    const char* Column;
    const char* HintStart;
  } Hints[] = {{"Name", "ИМЯ параметра на английском без пробелов."},
               {"ValueType", "Тип значения параметра, выбирается из выпадающего списка"},
               {"Value", "Значение параметра по умолчанию"},
               {"Description", "Подробное описание параметра."},
               {"IsRequired", "Параметры с установленным чекбоксом являются обязательными"}};
  for (const auto& H : Hints) {
    SCOPED_TRACE(H.Column);
    const QModelIndex I = Api->ParamsProxy->index(0, P->fieldIndex(H.Column));
    EXPECT_TRUE(I.data(Qt::ToolTipRole).toString().startsWith(H.HintStart));
    EXPECT_EQ(I.data(Qt::StatusTipRole), I.data(Qt::ToolTipRole));
  }
  QComboBox Probe;
  Probe.addItems({"String", "Integer", "Float", "Json"});
  EXPECT_GE(Api->ParamsGrid->columnWidth(P->fieldIndex("ValueType")), Probe.sizeHint().width());

  // The delete button on the name of the second parameter.
  const QRect Cell = Api->ParamsGrid->visualRect(Api->ParamsProxy->index(1, NameC));
  Answer = QMessageBox::Yes;
  QTest::mouseClick(Api->ParamsGrid->viewport(), Qt::LeftButton, Qt::NoModifier,
                    TKNameDelegate::ButtonRect(Cell).center());
  EXPECT_EQ(Asked.back(), "Вы действительно хотите удалить выделенный параметр?");
  Api->FlushEdits();
  EXPECT_TRUE(Dbs.WebApi->List("MethodParams", "Name=?", {"SECOND"}).empty());
  EXPECT_EQ(Dbs.WebApi->List("MethodParams", "Name=?", {"FIRST"}).size(), 1u);
}

// The description file held by another program: the edits of the element and of its
// parameters stay in the window and the selection stays on them until they are stored.
TEST_F(ConfigWindow, AnEditTheBusyFileRefusedStaysSelectedUntilItIsStored) {
  const int64_t G = Dbs.WebApi->Add("ClassAPI", {{"Name", "G"}});
  const int64_t O = Dbs.WebApi->Add("ObjectAPI", {{"Name", "O"}, {"ClassAPI", G}});
  const int64_t M = Dbs.WebApi->Add("MethodAPI", {{"Name", "M"}, {"ObjectAPI", O}, {"Description", "old"}});
  const int64_t P1 = Dbs.WebApi->Add("MethodParams", {{"Name", "PINN"}, {"MethodAPI", M}, {"OrderNum", 1}});
  TKWebApiFrame* Api = OpenApi();
  Api->ExpandNodesExecute();
  QTreeWidget* Tree = Api->GroupTree;
  QTreeWidgetItem* Object = Tree->topLevelItem(0)->child(0)->child(0);
  QTreeWidgetItem* Method = Object->child(0);
  Tree->setCurrentItem(Method);
  Type(Api->ApiDescription, "new");
  QSqlTableModel* P = Api->CdsParams.get();
  Api->ParamsProxy->setData(Api->ParamsProxy->index(0, P->fieldIndex("Description")), "ИНН", Qt::EditRole);
  auto ClickOn = [&](QTreeWidgetItem* Node) {
    QTest::mouseClick(Tree->viewport(), Qt::LeftButton, Qt::NoModifier, Tree->visualItemRect(Node).center());
  };
  auto Stored = [&](const char* Table, int64_t ID) {
    return QString::fromStdString((*Dbs.WebApi->Retrieve(Table, ID))["Description"].get<std::string>());
  };
  {
    THeldFile Lock(Dbs.WebApiProps->ServerName);
    ASSERT_TRUE(Lock.Held);
    ClickOn(Object);
    EXPECT_EQ(Tree->currentItem(), Method);
    EXPECT_TRUE(Api->ParamPanel->isVisible());
    EXPECT_EQ(Api->ApiDescription->text(), "new");
    EXPECT_EQ(Api->ParamsProxy->index(0, P->fieldIndex("Description")).data().toString(), "ИНН");
  }
  ASSERT_EQ(Asked.size(), 1u);
  EXPECT_TRUE(Asked[0].startsWith("Изменения не сохранены: файл описания Web API занят другой программой."))
      << Asked[0].toStdString();
  EXPECT_FALSE(Asked[0].contains("locked"));
  EXPECT_EQ(Count(LogText(), "==== TKWebApiFrame: description not saved: "), 1u) << LogText();
  EXPECT_EQ(Stored("MethodAPI", M), "old");
  // The file free again, the same click stores both and moves on.
  ClickOn(Object);
  EXPECT_EQ(Tree->currentItem(), Object);
  EXPECT_EQ(Stored("MethodAPI", M), "new");
  EXPECT_EQ(Stored("MethodParams", P1), "ИНН");
  EXPECT_EQ(Asked.size(), 1u);
}

TEST_F(ConfigWindow, ANewParameterRowShowsItsNumberAndTypeAtOnce) {
  const int64_t G = Dbs.WebApi->Add("ClassAPI", {{"Name", "G"}});
  const int64_t O = Dbs.WebApi->Add("ObjectAPI", {{"Name", "O"}, {"ClassAPI", G}});
  const int64_t M = Dbs.WebApi->Add("MethodAPI", {{"Name", "M"}, {"ObjectAPI", O}});
  for (int N : {1, 2}) Dbs.WebApi->Add("MethodParams", {{"Name", std::string("P").append(std::to_string(N))}, {"MethodAPI", M}, {"OrderNum", N}});
  TKWebApiFrame* Api = OpenApi();
  Api->GroupTree->setCurrentItem(Api->GroupTree->topLevelItem(0)->child(0)->child(0)->child(0));
  QTest::mouseClick(Api->ParamsGrid->viewport(), Qt::LeftButton);
  QTest::keyClick(Api->ParamsGrid, Qt::Key_Insert);
  QSqlTableModel* P = Api->CdsParams.get();
  ASSERT_EQ(Api->ParamsProxy->rowCount(), 3);
  EXPECT_EQ(Api->ParamsProxy->index(2, P->fieldIndex("OrderNum")).data().toString(), "3");
  EXPECT_EQ(Api->ParamsProxy->index(2, P->fieldIndex("ValueType")).data().toString(), "String");
  auto* Editor = qobject_cast<QLineEdit*>(QApplication::focusWidget());
  ASSERT_NE(Editor, nullptr);
  TypeAtFocus("KPP");
  QTest::keyClick(Editor, Qt::Key_Return);
  QApplication::processEvents();
  ASSERT_TRUE(Api->FlushEdits());
  const auto Row = Dbs.WebApi->List("MethodParams", "Name=?", {"KPP"});
  ASSERT_EQ(Row.size(), 1u);
  EXPECT_EQ(Row[0]["OrderNum"], 3);
  EXPECT_EQ(Row[0]["ValueType"], "String");
}

// A write that waits on a file another program holds shows the wait cursor. The
// window's own busy wait is replaced by one that looks at the cursor, then frees the file.
TEST_F(ConfigWindow, ASaveThatWaitsOnABusyFileShowsTheWaitCursor) {
  const int64_t G = Dbs.WebApi->Add("ClassAPI", {{"Name", "G"}});
  TKWebApiFrame* Api = OpenApi();
  Api->GroupTree->setCurrentItem(Api->GroupTree->topLevelItem(0)->child(0));
  struct TCase {
    const char* Connection;
    std::string File;
    std::function<bool()> Save;
  } Cases[] = {{"kweb_pipe_", Dbs.SettingsProps->ServerName,
                [&] {
                  Form->RunPipeSettings->trigger();
                  Type(Frame->WebPort, "9091");
                  return Frame->SaveUpdates();
                }},
               {"kweb_api_", Dbs.WebApiProps->ServerName, [&] {
                  Form->RunWebAPISettings->trigger();
                  Type(Api->ApiDescription, "waited");
                  return Api->FlushEdits();
                }}};
  for (auto& C : Cases) {
    SCOPED_TRACE(C.Connection);
    sqlite3* Window = WindowConnection(C.Connection);
    ASSERT_NE(Window, nullptr);
    struct TWait {
      THeldFile Lock;
      int Calls = 0;
      Qt::CursorShape Shape = Qt::ArrowCursor;
    } Wait{THeldFile(C.File)};
    ASSERT_TRUE(Wait.Lock.Held);
    sqlite3_busy_handler(
        Window,
        [](void* Arg, int) {
          auto* W = static_cast<TWait*>(Arg);
          if (const QCursor* Cursor = QGuiApplication::overrideCursor()) W->Shape = Cursor->shape();
          W->Lock.Release();
          return int(++W->Calls < 10);
        },
        &Wait);
    EXPECT_TRUE(C.Save());
    sqlite3_busy_timeout(Window, 5000);
    EXPECT_GE(Wait.Calls, 1);
    EXPECT_EQ(Wait.Shape, Qt::WaitCursor);
    EXPECT_EQ(QGuiApplication::overrideCursor(), nullptr);
  }
  EXPECT_EQ(ReadWebSettings(*Dbs.Settings, 1)->Port, "9091");
  EXPECT_EQ((*Dbs.WebApi->Retrieve("ClassAPI", G))["Description"], "waited");
}

// Address fields show a whole IPv4 address; a long pipe name keeps to one line and
// shows whole in its tool tip; a name typed past its limit is told so.
TEST_F(ConfigWindow, AddressesShowWholeAndPipeNamesKeepToTheirLimitAndLine) {
  auto Whole = [](QLineEdit* E) {
    E->home(false);
    const int From = E->inputMethodQuery(Qt::ImCursorRectangle).toRect().left();
    E->end(false);
    const int To = E->inputMethodQuery(Qt::ImCursorRectangle).toRect().left();
    return To - From >= E->fontMetrics().horizontalAdvance(E->text());
  };
  Pick(Frame->PASConnection, 1);
  Pick(Frame->WebConnection, 1);
  for (QLineEdit* E : {Frame->HttpAddress, Frame->WebAddress}) {
    ClickAndType(E, "255.255.255.255");
    EXPECT_TRUE(Whole(E)) << E->width();
  }
  Pick(Frame->PASConnection, 0);
  ClickAndType(Frame->DBAddress, "255.255.255.255");
  EXPECT_TRUE(Whole(Frame->DBAddress)) << Frame->DBAddress->width();
  ASSERT_TRUE(Frame->SaveUpdates());
  EXPECT_EQ(ReadPASettings(*Dbs.Settings, 1)->Address, "255.255.255.255");

  const int NameC = Frame->CdsPipes->fieldIndex("Name");
  const QModelIndex Name = Frame->PipesProxy->index(0, NameC);
  QWidget* List = Frame->PipeGrid->viewport();
  auto TipOfName = [&] {
    QToolTip::hideText();
    const QRect Cell = Frame->PipeGrid->visualRect(Name);
    const QPoint At(Cell.left() + 10, Cell.center().y());
    QHelpEvent Help(QEvent::ToolTip, At, List->mapToGlobal(At));
    QApplication::sendEvent(List, &Help);
    return QToolTip::isVisible() ? QToolTip::text() : QString();
  };
  // A long name is cut short and shown whole in its tip.
  const QString Long = "Канал связи с главным офисом 1";
  Frame->PipesProxy->setData(Name, Long, Qt::EditRole);
  EXPECT_EQ(TipOfName(), Long);
  QToolTip::hideText();

  Frame->PipeGrid->setCurrentIndex(Name);
  Frame->PipeGrid->edit(Name);
  auto* Editor = List->findChild<QLineEdit*>();
  ASSERT_NE(Editor, nullptr);
  Editor->setText(QString(30, u'x'));
  Asked.clear();
  QTest::keyClick(Editor, Qt::Key_Y);
  EXPECT_EQ(Editor->text(), QString(30, u'x'));
  ASSERT_EQ(Asked.size(), 1u);
  EXPECT_EQ(Asked[0], "Название pipe-канала — не более 30 символов: лишние символы не вводятся.");
}

// Saves the window to the file named by KWEB_GUI_SHOT (run by hand under xvfb-run).
TEST_F(ConfigWindow, Screenshot) {
  const char* Shot = std::getenv("KWEB_GUI_SHOT");
  if (!Shot) GTEST_SKIP() << "KWEB_GUI_SHOT not set";
  Frame->InsertPipe();
  Frame->PipesProxy->setData(Frame->PipesProxy->index(1, Frame->CdsPipes->fieldIndex("Name")),
                             "Канал связи с главным офисом 1", Qt::EditRole);
  Frame->SelectPipe(1);
  // The provider's HTTP panel with a whole address.
  Pick(Frame->PASConnection, 1);
  Type(Frame->HttpAddress, "255.255.255.255");
  QTest::qWait(200);
  EXPECT_TRUE(Form->grab().save(Shot));
  const int64_t G = Dbs.WebApi->Add("ClassAPI", {{"Name", "Справочники"}});
  const int64_t O = Dbs.WebApi->Add("ObjectAPI", {{"Name", "Products"}, {"ClassAPI", G}});
  const int64_t M = Dbs.WebApi->Add("MethodAPI", {{"Name", "List"}, {"ObjectAPI", O}, {"HttpMethod", "GET"}});
  Dbs.WebApi->Add("MethodParams", {{"Name", "PINN"}, {"MethodAPI", M}, {"OrderNum", 1}, {"ValueType", "String"}});
  TKWebApiFrame* Api = OpenApi();
  Api->ExpandNodesExecute();
  Api->GroupTree->setCurrentItem(Api->GroupTree->topLevelItem(0)->child(0)->child(0)->child(0));
  Api->InsertParam();  // a new row: the name's placeholder and the type column
  QTest::qWait(200);
  EXPECT_TRUE(Form->grab().save(QString(Shot) + ".api.png"));
  // The question of "Выход" with Qt's own buttons in Russian.
  InstallRussianTranslations(App());
  QMessageBox Box(QMessageBox::Question, QString(), "Сохранить измененные настройки?",
                  QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel, Form.get());
  Box.show();
  QTest::qWait(200);
  EXPECT_TRUE(Box.grab().save(QString(Shot) + ".ask.png"));
  Box.close();
}

}  // namespace

namespace {

// The window's own connection compares texts as the files' collations do.
TEST_F(ConfigWindow, WindowConnectionsKnowTheCaseInsensitiveCollations) {
  for (const auto& [File, Sql] :
       {std::pair{Dbs.SettingsProps->ServerName, "select count(*) from Pipe where Name = 'pipe-КАНАЛ #1'"},
        std::pair{Dbs.WebApiProps->ServerName, "select count(*) from ClassAPI where Name = 'x' order by Name"}}) {
    const QString Conn = "collation_check";
    {
      QSqlDatabase Db = OpenGuiDatabase(File, Conn);
      QSqlQuery Q(Db);
      ASSERT_TRUE(Q.exec(Sql)) << Q.lastError().text().toStdString();
      ASSERT_TRUE(Q.next());
      EXPECT_EQ(Q.value(0).toInt(), File == Dbs.SettingsProps->ServerName ? 1 : 0);
    }
    CloseGuiDatabase(Conn);
  }
}

}  // namespace
