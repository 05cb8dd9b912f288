#pragma once
// The Web API description editor: the tree of groups, objects and methods of the
// description file with each method's parameters. Every change is written to the file
// as the operator works; there is no save button.
#include <QFrame>
#include <QSqlDatabase>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

class QAbstractItemDelegate;
class QComboBox;
class QDataWidgetMapper;
class QGroupBox;
class QLabel;
class QLayout;
class QLineEdit;
class QMenu;
class QPlainTextEdit;
class QPushButton;
class QSqlTableModel;
class QTableView;
class QTreeWidget;
class QTreeWidgetItem;

namespace kweb {

class TOrmServer;
struct TKWebDatabases;
class TKRowsProxy;
class TKGuiConnection;

// The name question of "Добавить узел". Tests put an answering function here; by
// default a text input dialog asks the operator. False when the operator cancelled.
using TKGuiInput = std::function<bool(QWidget* Parent, const QString& Title, const QString& Prompt, QString& Value)>;
extern TKGuiInput GuiInput;

class TKWebApiFrame : public QFrame {
  // First member: the models below go before their connection.
  std::unique_ptr<TKGuiConnection> FConn;

 public:
  // What a node of the tree stands for.
  enum TNodeKind { nkRoot = 0, nkGroup = 1, nkObject = 2, nkMethod = 3 };

  // Edits the description file of Databases (its WebApi and WebApiProps must be set):
  // the tree through the file's server, the grids through a connection of their own.
  TKWebApiFrame(QWidget* AOwner, const TKWebDatabases& Databases);
  ~TKWebApiFrame() override;

  void RefreshAPIExecute();
  void AddNodeExecute();
  void DeleteNodeExecute();
  void ExpandNodesExecute();
  void CollapseNodesExecute();
  // Loads Node's element. False when the element shown could not be stored: it stays
  // shown with its edits (the operator was told why).
  bool GroupTreeChange(QTreeWidgetItem* Node);
  // From the tree's label editor (FromTree) or from the element name edit.
  void GroupTreeEdited(bool FromTree, QTreeWidgetItem* Node, const QString& S);
  void ApiNameChange();
  // The context menu for the selected node (the caller owns it).
  QMenu* PopupTreePopup();
  void NumberParams();
  void MoveParam(int From, int To);
  // Deletes the current parameter row after the operator confirms.
  void DeleteParam();
  // Adds a parameter row and puts the cursor on its name.
  void InsertParam();
  // Writes the pending changes of the parameter and the element data sets. False when
  // the file refused them: they stay in the window, the failure is logged and said.
  bool FlushEdits();

  static TNodeKind KindOf(const QTreeWidgetItem* Node);
  static int64_t IDOf(const QTreeWidgetItem* Node);

  QWidget* ParentForm = nullptr;
  int SourceIndex = -1;
  int DestIndex = -1;
  std::shared_ptr<TOrmServer> Database;
  std::unique_ptr<QSqlTableModel> CdsApi;
  std::unique_ptr<QSqlTableModel> CdsParams;
  std::unique_ptr<TKRowsProxy> ParamsProxy;

  QTreeWidget* GroupTree = nullptr;
  QGroupBox *ElementPanel = nullptr, *MethodPanel = nullptr, *ParamPanel = nullptr;
  QLineEdit *ApiName = nullptr, *ApiDescription = nullptr;
  QComboBox* HttpType = nullptr;
  QPlainTextEdit* Details = nullptr;
  QTableView* ParamsGrid = nullptr;
  QLabel* HintPanel = nullptr;
  QPushButton* btnExit = nullptr;

 protected:
  bool event(QEvent* E) override;
  bool eventFilter(QObject* Watched, QEvent* E) override;

 private:
  // The tree on the left; the element, method and parameter panels on the right; the
  // hint panel and the exit button below.
  void BuildControls();
  void BuildTree();
  void BuildElementPanel();
  void BuildMethodPanel();
  void BuildParamPanel();
  QLayout* BuildBottomRow();
  bool CloseElement();
  // A change or read the file refused: logged under Context, said as What and Next.
  void SayFailure(std::string_view Context, const QString& What, const QString& Next, const QString& DriverText);
  void SetIcons(QTreeWidgetItem* Node, bool Orphan);
  QTreeWidgetItem* AddTreeNode(QTreeWidgetItem* Parent, TNodeKind Kind, int64_t ID, const QString& Name, bool Orphan);
  // New parameters that have no number yet are numbered after the stored ones, in
  // the order they were added.
  void NumberNewParams();
  std::unique_ptr<QDataWidgetMapper> FApiMapper;
  QAbstractItemDelegate* FValueTypeDelegate = nullptr;
  int64_t FShownID = 0;
  int FShownKind = 0;
  bool FBuilding = false;
  QPoint FPressPos;
};

}  // namespace kweb
