#include "app/KWeb.GUI.WebApi.h"

#include <QApplication>
#include <QComboBox>
#include <QDataWidgetMapper>
#include <QDrag>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMimeData>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QShortcut>
#include <QSplitter>
#include <QSqlError>
#include <QSqlRecord>
#include <QSqlTableModel>
#include <QStatusTipEvent>
#include <QStyle>
#include <QStyledItemDelegate>
#include <QTableView>
#include <QTreeWidget>
#include <QTreeWidgetItemIterator>
#include <QVBoxLayout>

#include "app/KWeb.GUI.Pipe.h"
#include "model/KWeb.Model.WebApi.h"
#include "platform/Orm.h"

namespace kweb {

TKGuiInput GuiInput;

namespace {

constexpr int IDRole = Qt::UserRole;
constexpr int KindRole = Qt::UserRole + 1;
constexpr const char* RootText = "Структура Web API";
constexpr const char* ParamMime = "application/x-kweb-param-row";

const char* TableOf(int Kind) {
  switch (Kind) {
    case TKWebApiFrame::nkGroup: return "ClassAPI";
    case TKWebApiFrame::nkObject: return "ObjectAPI";
    case TKWebApiFrame::nkMethod: return "MethodAPI";
    default: return nullptr;
  }
}

bool Empty(const QVariant& V) { return V.isNull() || (V.typeId() == QMetaType::QString && V.toString().isEmpty()); }

// The parameters of a method in their order: by OrderNum, then ID.
class TParamsModel : public QSqlTableModel {
 public:
  using QSqlTableModel::QSqlTableModel;
  QString selectStatement() const override {
    QString S = QSqlTableModel::selectStatement();
    return S.isEmpty() ? S : S + " order by OrderNum, ID";
  }
};

// The value type of a parameter is picked from its list.
class TValueTypeDelegate : public QStyledItemDelegate {
 public:
  using QStyledItemDelegate::QStyledItemDelegate;
  QWidget* createEditor(QWidget* Parent, const QStyleOptionViewItem&, const QModelIndex&) const override {
    auto* Box = new QComboBox(Parent);
    Box->addItems({"String", "Integer", "Float", "Json"});
    Box->setToolTip("Тип значения параметра, выбирается из выпадающего списка");
    return Box;
  }
  void setEditorData(QWidget* Editor, const QModelIndex& Index) const override {
    static_cast<QComboBox*>(Editor)->setCurrentText(Index.data(Qt::EditRole).toString());
  }
  void setModelData(QWidget* Editor, QAbstractItemModel* Model, const QModelIndex& Index) const override {
    Model->setData(Index, static_cast<QComboBox*>(Editor)->currentText(), Qt::EditRole);
  }
};

void SetHint(QWidget* W, const QString& Hint) {
  W->setToolTip(Hint);
  W->setStatusTip(Hint);
}

}  // namespace

TKWebApiFrame::TKWebApiFrame(QWidget* AOwner, const TKWebDatabases& Databases)
    : QFrame(AOwner),
      FConn(std::make_unique<TKGuiConnection>(Databases.WebApiProps->ServerName,
                                              QString("kweb_api_%1").arg(quintptr(this), 0, 16))) {
  setObjectName("KWebApiFrame");
  ParentForm = AOwner;
  Database = Databases.WebApi;
  BuildControls();

  CdsApi = std::make_unique<QSqlTableModel>(nullptr, FConn->Db());
  CdsApi->setEditStrategy(QSqlTableModel::OnManualSubmit);
  FApiMapper = std::make_unique<QDataWidgetMapper>();
  FApiMapper->setSubmitPolicy(QDataWidgetMapper::ManualSubmit);
  FApiMapper->setModel(CdsApi.get());

  CdsParams = std::make_unique<TParamsModel>(nullptr, FConn->Db());
  CdsParams->setTable("MethodParams");
  CdsParams->setEditStrategy(QSqlTableModel::OnManualSubmit);
  // Defaults of a parameter as it is written: its method, not required, a text. Its
  // number is given before the write (NumberNewParams).
  auto Defaults = [this](QSqlRecord& R) {
    auto Fill = [&R](const char* Name, const QVariant& V) {
      if (!Empty(R.value(Name))) return;
      R.setValue(Name, V);
      R.setGenerated(Name, true);
    };
    Fill("MethodAPI", qlonglong(FShownID));
    Fill("IsRequired", 0);
    Fill("ValueType", "String");
  };
  connect(CdsParams.get(), &QSqlTableModel::beforeInsert, this, [Defaults](QSqlRecord& R) { Defaults(R); });
  connect(CdsParams.get(), &QSqlTableModel::beforeUpdate, this, [Defaults](int, QSqlRecord& R) { Defaults(R); });
  ParamsProxy = std::make_unique<TKRowsProxy>();
  ParamsProxy->ReadOnlyColumn = CdsParams->fieldIndex("OrderNum");  // numbered by the editor, moved by drag
  ParamsProxy->setSourceModel(CdsParams.get());
  FValueTypeDelegate = new TValueTypeDelegate(this);
  ParamsGrid->setModel(ParamsProxy.get());
  // The hints of the parameter's fields, in the tool tip and the hint panel.
  static const std::pair<const char*, const char*> Hints[] = {
      {"IsRequired",
       "Параметры с установленным чекбоксом являются обязательными и располагаются в адресной строке запроса "
       "через символ \"/\" в том порядке,  как в описании. Не обязательные параметры указываются после символа "
       "\"?\" и разделены символом \"&&\" "},
      {"Name", "ИМЯ параметра на английском без пробелов."},
      {"ValueType", "Тип значения параметра, выбирается из выпадающего списка"},
      {"Value", "Значение параметра по умолчанию"},
      {"Description",
       "Подробное описание параметра. Обязательные параметры располагаются в адресной строке запроса вслед за "
       "названием метода в заданном порядке через символ \"/\". Не обязательные параметры перечисляются после "
       "символа \"?\" и разделены символом \"&&\". Например, ?FORMAT=text&&NAME=value"}};
  for (const auto& [Column, Hint] : Hints) ParamsProxy->Hints.insert(CdsParams->fieldIndex(Column), QString(Hint));
  // The parameter name carries its delete button.
  auto* NameDelegate = new TKNameDelegate(this, 30, "Название параметра", "Удалить параметр",
                                          [this](const QModelIndex& I) {
                                            ParamsGrid->setCurrentIndex(I);
                                            DeleteParam();
                                          });
  ParamsGrid->setItemDelegateForColumn(CdsParams->fieldIndex("Name"), NameDelegate);

  RefreshAPIExecute();
}

TKWebApiFrame::~TKWebApiFrame() {
  FlushEdits();
  // The view lets go of the models before these go (members, before the connection).
  ParamsGrid->setModel(nullptr);
  Database.reset();
}

void TKWebApiFrame::BuildControls() {
  auto* Main = new QVBoxLayout(this);
  auto* Split = new QSplitter(Qt::Horizontal);
  Main->addWidget(Split, 1);

  BuildTree();
  Split->addWidget(GroupTree);
  auto* Right = new QWidget;
  auto* RightLay = new QVBoxLayout(Right);
  BuildElementPanel();
  RightLay->addWidget(ElementPanel);
  BuildMethodPanel();
  RightLay->addWidget(MethodPanel, 1);
  BuildParamPanel();
  RightLay->addWidget(ParamPanel, 1);
  Split->addWidget(Right);
  Split->setSizes({300, 700});

  Main->addLayout(BuildBottomRow());
  ElementPanel->hide();
  MethodPanel->hide();
  ParamPanel->hide();
}

void TKWebApiFrame::BuildTree() {
  GroupTree = new QTreeWidget;
  GroupTree->setHeaderHidden(true);
  GroupTree->setContextMenuPolicy(Qt::CustomContextMenu);
  GroupTree->setEditTriggers(QAbstractItemView::EditKeyPressed | QAbstractItemView::SelectedClicked);
  connect(GroupTree, &QTreeWidget::currentItemChanged, this, [this](QTreeWidgetItem* Node, QTreeWidgetItem* Previous) {
    if (FBuilding || GroupTreeChange(Node)) return;
    // An edit that was not stored keeps the selection on its element.
    FBuilding = true;
    GroupTree->setCurrentItem(Previous);
    FBuilding = false;
  });
  connect(GroupTree, &QTreeWidget::itemChanged, this, [this](QTreeWidgetItem* Node, int) {
    if (!FBuilding) GroupTreeEdited(true, Node, Node->text(0));
  });
  connect(GroupTree, &QWidget::customContextMenuRequested, this, [this](const QPoint& P) {
    // A right click selects the node under the mouse first.
    if (QTreeWidgetItem* Node = GroupTree->itemAt(P)) GroupTree->setCurrentItem(Node);
    std::unique_ptr<QMenu> Menu(PopupTreePopup());
    Menu->exec(GroupTree->viewport()->mapToGlobal(P));
  });
}

void TKWebApiFrame::BuildElementPanel() {
  ElementPanel = new QGroupBox;
  auto* ElemForm = new QFormLayout(ElementPanel);
  ApiName = new QLineEdit;
  ApiName->setMaxLength(30);
  ApiName->setPlaceholderText("Название элемента API");
  SetHint(ApiName, "Название элемента WebAPI - класс, объект или метод");
  ApiDescription = new QLineEdit;
  ApiDescription->setMaxLength(200);
  ApiDescription->setPlaceholderText("Краткое описание");
  SetHint(ApiDescription, "Краткое описание элемента WebAPI - класс, объект или метод");
  ElemForm->addRow(ApiName);
  ElemForm->addRow(ApiDescription);
  connect(ApiName, &QLineEdit::textEdited, this, [this] { ApiNameChange(); });
}

void TKWebApiFrame::BuildMethodPanel() {
  MethodPanel = new QGroupBox;
  auto* MethodLay = new QVBoxLayout(MethodPanel);
  HttpType = new QComboBox;
  HttpType->setEditable(true);
  HttpType->addItems({"GET", "POST", "PUT", "DELETE"});
  HttpType->lineEdit()->setMaxLength(30);
  SetHint(HttpType, "Тип http-запроса к WebAPI выбирается из выпадающего  списка");
  connect(HttpType->lineEdit(), &QLineEdit::textEdited, this, [this](const QString& S) {
    const int Pos = HttpType->lineEdit()->cursorPosition();
    HttpType->lineEdit()->setText(S.toUpper());
    HttpType->lineEdit()->setCursorPosition(Pos);
  });
  Details = new QPlainTextEdit;
  SetHint(Details, "Подробное описание метода WebAPI, желательно с примером");
  MethodLay->addWidget(HttpType);
  MethodLay->addWidget(Details);
}

void TKWebApiFrame::BuildParamPanel() {
  ParamPanel = new QGroupBox;
  auto* ParamLay = new QVBoxLayout(ParamPanel);
  ParamsGrid = new QTableView;
  ParamsGrid->setSelectionBehavior(QAbstractItemView::SelectRows);
  ParamsGrid->setSelectionMode(QAbstractItemView::SingleSelection);
  ParamsGrid->verticalHeader()->hide();
  ParamsGrid->setAcceptDrops(true);
  ParamsGrid->viewport()->setAcceptDrops(true);
  ParamsGrid->viewport()->installEventFilter(this);
  SetHint(ParamsGrid,
          "Параметры с установленным чекбоксом являются обязательными и располагаются в адресной строке запроса "
          "через символ \"/\" в том порядке,  как в описании. Не обязательные параметры указываются после символа "
          "\"?\" и разделены символом \"&&\" ");
  auto* InsertKey = new QShortcut(QKeySequence(Qt::Key_Insert), ParamsGrid, nullptr, nullptr, Qt::WidgetShortcut);
  connect(InsertKey, &QShortcut::activated, this, [this] { InsertParam(); });
  // Delete on the grid does what the delete button of a parameter's name does.
  auto* DeleteKey = new QShortcut(QKeySequence(Qt::Key_Delete), ParamsGrid, nullptr, nullptr, Qt::WidgetShortcut);
  connect(DeleteKey, &QShortcut::activated, this, [this] { DeleteParam(); });
  ParamLay->addWidget(ParamsGrid);
}

QLayout* TKWebApiFrame::BuildBottomRow() {
  auto* Bottom = new QHBoxLayout;
  HintPanel = new QLabel("Подсказки для элементов структуры Web API");
  HintPanel->setWordWrap(true);
  btnExit = new QPushButton("Выход");
  Bottom->addWidget(HintPanel, 1);
  Bottom->addWidget(btnExit);
  connect(btnExit, &QPushButton::clicked, this, [this] {
    if (ParentForm) ParentForm->close();
  });
  return Bottom;
}

bool TKWebApiFrame::event(QEvent* E) {
  // The hint of the control under the mouse goes to the hint panel.
  if (E->type() == QEvent::StatusTip) {
    const QString Tip = static_cast<QStatusTipEvent*>(E)->tip();
    if (!Tip.isEmpty()) HintPanel->setText(Tip);
    return true;
  }
  return QFrame::event(E);
}

TKWebApiFrame::TNodeKind TKWebApiFrame::KindOf(const QTreeWidgetItem* Node) {
  return Node ? TNodeKind(Node->data(0, KindRole).toInt()) : nkRoot;
}

int64_t TKWebApiFrame::IDOf(const QTreeWidgetItem* Node) { return Node ? Node->data(0, IDRole).toLongLong() : 0; }

void TKWebApiFrame::SetIcons(QTreeWidgetItem* Node, bool Orphan) {
  static const QStyle::StandardPixmap Icons[] = {QStyle::SP_ComputerIcon, QStyle::SP_DirIcon,
                                                 QStyle::SP_FileIcon, QStyle::SP_ArrowRight};
  const QStyle::StandardPixmap P = Orphan ? QStyle::SP_MessageBoxWarning : Icons[KindOf(Node)];
  Node->setIcon(0, style()->standardIcon(P));
}

QTreeWidgetItem* TKWebApiFrame::AddTreeNode(QTreeWidgetItem* Parent, TNodeKind Kind, int64_t ID, const QString& Name,
                                            bool Orphan) {
  auto* Node = Parent ? new QTreeWidgetItem(Parent) : new QTreeWidgetItem(GroupTree);
  Node->setData(0, KindRole, int(Kind));
  Node->setData(0, IDRole, qlonglong(ID));
  Node->setText(0, Kind == nkRoot ? QString(RootText) : Name);
  if (Kind != nkRoot) Node->setFlags(Node->flags() | Qt::ItemIsEditable);
  SetIcons(Node, Orphan);
  return Node;
}

void TKWebApiFrame::RefreshAPIExecute() {
  // The node at the same position is selected again after the rebuild.
  int Index = -1, I = 0;
  bool Expanded = false;
  for (QTreeWidgetItemIterator It(GroupTree); *It; ++It, ++I)
    if (*It == GroupTree->currentItem()) {
      Index = I;
      Expanded = (*It)->isExpanded();
    }
  if (!CloseElement()) return;
  FBuilding = true;
  GroupTree->clear();
  QTreeWidgetItem* Root = AddTreeNode(nullptr, nkRoot, 0, {}, false);
  auto Str = [](const Json& Row) { return QString::fromStdString(Row.value("Name", std::string())); };
  QTreeWidgetItem *LastGroup = nullptr, *LastObject = nullptr;
  try {
    for (const Json& G : Database->List("ClassAPI", "ID > ?", {0})) {
      LastGroup = AddTreeNode(Root, nkGroup, G["ID"].get<int64_t>(), Str(G), false);
      for (const Json& O : Database->List("ObjectAPI", "ClassAPI = ? ", {G["ID"]})) {
        LastObject = AddTreeNode(LastGroup, nkObject, O["ID"].get<int64_t>(), Str(O), false);
        for (const Json& M : Database->List("MethodAPI", "ObjectAPI=?", {O["ID"]}))
          AddTreeNode(LastObject, nkMethod, M["ID"].get<int64_t>(), Str(M), false);
      }
    }
    // Rows that belong to no parent hang under the last node of the level above; with
    // no such node, under the root, keeping what they are.
    for (const Json& O : Database->List("ObjectAPI", "ClassAPI = ? ", {0}))
      LastObject = AddTreeNode(LastGroup ? LastGroup : Root, nkObject, O["ID"].get<int64_t>(), Str(O), true);
    for (const Json& M : Database->List("MethodAPI", "ObjectAPI=?", {0}))
      AddTreeNode(LastObject ? LastObject : Root, nkMethod, M["ID"].get<int64_t>(), Str(M), true);
  } catch (const std::exception& E) {
    SayFailure("TKWebApiFrame: tree not read", "Структура Web API прочитана не полностью",
               "Повторите «Обновить API» позже.", QString::fromStdString(E.what()));
  }
  Root->setExpanded(true);
  FBuilding = false;
  if (Index != -1) {
    int J = 0;
    for (QTreeWidgetItemIterator It(GroupTree); *It; ++It, ++J)
      if (J == Index) {
        GroupTree->setCurrentItem(*It);
        (*It)->setExpanded(Expanded);
        break;
      }
  }
  if (GroupTree->focusPolicy() != Qt::NoFocus && GroupTree->isVisible()) GroupTree->setFocus();
}

bool TKWebApiFrame::CloseElement() {
  if (!FlushEdits()) return false;
  FApiMapper->clearMapping();
  CdsApi->clear();
  CdsParams->clear();
  ParamsProxy->Refilter();
  FShownID = 0;
  FShownKind = nkRoot;
  return true;
}

void TKWebApiFrame::SayFailure(std::string_view Context, const QString& What, const QString& Next,
                               const QString& DriverText) {
  GuiFileFailure(this, Context, DriverText, What + ": файл описания Web API занят другой программой. " + Next,
                 What + ": файл описания Web API недоступен, подробности записаны в журнал. " + Next);
}

bool TKWebApiFrame::GroupTreeChange(QTreeWidgetItem* Node) {
  if (!CloseElement()) return false;
  const int Kind = Node ? KindOf(Node) : -1;
  ElementPanel->setVisible(Kind >= nkGroup);
  MethodPanel->setVisible(Kind >= nkMethod);
  ParamPanel->setVisible(Kind >= nkMethod);
  if (ElementPanel->isVisible()) ApiName->setFocus();
  if (Kind < nkGroup) return true;

  const int64_t ID = IDOf(Node);
  CdsApi->setTable(TableOf(Kind));
  CdsApi->setFilter(QString("ID = %1").arg(ID));
  if (!CdsApi->select() || CdsApi->rowCount() != 1) {
    ElementPanel->hide();
    MethodPanel->hide();
    ParamPanel->hide();
    return true;
  }
  FShownID = ID;
  FShownKind = Kind;
  FApiMapper->addMapping(ApiName, CdsApi->fieldIndex("Name"));
  FApiMapper->addMapping(ApiDescription, CdsApi->fieldIndex("Description"));
  if (Kind == nkMethod) {
    FApiMapper->addMapping(Details, CdsApi->fieldIndex("Detailed"), "plainText");
    FApiMapper->addMapping(HttpType, CdsApi->fieldIndex("HttpMethod"), "currentText");
    CdsParams->setTable("MethodParams");
    CdsParams->setFilter(QString("MethodAPI is null or MethodAPI = %1").arg(ID));
    if (!CdsParams->select()) {
      ElementPanel->hide();
      MethodPanel->hide();
      ParamPanel->hide();
      return true;
    }
    ParamsProxy->CheckColumn = CdsParams->fieldIndex("IsRequired");
    ParamsProxy->Refilter();
    for (const char* Hidden : {"ID", "MethodAPI"}) ParamsGrid->setColumnHidden(CdsParams->fieldIndex(Hidden), true);
    static const std::pair<const char*, const char*> Headers[] = {
        {"OrderNum", "№"},
        {"IsRequired", "Обяз-ный параметр"},
        {"Name", "Название параметра"},
        {"ValueType", "Тип"},
        {"Value", "Значение по умолчанию"},
        {"Description", "Описание"}};
    int Visual = 0;
    for (const auto& [Column, Caption] : Headers) {
      const int C = CdsParams->fieldIndex(Column);
      CdsParams->setHeaderData(C, Qt::Horizontal, QString(Caption));
      ParamsGrid->horizontalHeader()->moveSection(ParamsGrid->horizontalHeader()->visualIndex(C), Visual++);
    }
    ParamsGrid->setItemDelegateForColumn(CdsParams->fieldIndex("ValueType"), FValueTypeDelegate);
    ParamsGrid->resizeColumnsToContents();
    ParamsGrid->horizontalHeader()->setStretchLastSection(true);
    // The type's pick list must be readable on a new, empty row as well.
    {
      QComboBox Probe;
      Probe.addItems({"String", "Integer", "Float", "Json"});
      const int C = CdsParams->fieldIndex("ValueType");
      ParamsGrid->setColumnWidth(C, std::max(ParamsGrid->columnWidth(C), Probe.sizeHint().width()));
      const int N = CdsParams->fieldIndex("Name");
      ParamsGrid->setColumnWidth(N, std::max(ParamsGrid->columnWidth(N), 180));
    }
    NumberParams();
  }
  FApiMapper->toFirst();
  return true;
}

void TKWebApiFrame::NumberParams() {
  const int C = CdsParams->fieldIndex("OrderNum");
  int Counter = 1;
  for (int R = 0; R < ParamsProxy->rowCount(); ++R, ++Counter) {
    const QModelIndex I = ParamsProxy->index(R, C);
    if (Empty(I.data(Qt::EditRole)) || I.data(Qt::EditRole).toInt() == 0)
      ParamsProxy->setData(I, Counter, Qt::EditRole);
    else
      Counter = I.data(Qt::EditRole).toInt();
  }
  if (ParamsProxy->rowCount() > 0) ParamsGrid->setCurrentIndex(ParamsProxy->index(0, CdsParams->fieldIndex("Name")));
}

bool TKWebApiFrame::FlushEdits() {
  if (!CdsApi || FShownKind == nkRoot) return true;
  auto Refused = [this](const QSqlError& E) {
    SayFailure("TKWebApiFrame: description not saved", "Изменения не сохранены",
               "Изменения остались в окне; повторите попытку позже (выберите другой элемент).", E.text());
    return false;
  };
  if (FShownKind == nkMethod) {
    // A parameter saved without a name is dropped.
    const int NameC = CdsParams->fieldIndex("Name");
    for (int R = CdsParams->rowCount() - 1; R >= 0; --R) {
      const QString Op = CdsParams->headerData(R, Qt::Vertical).toString();
      if (Op == "!" || !CdsParams->isDirty(CdsParams->index(R, 0))) continue;
      if (!Empty(CdsParams->index(R, NameC).data())) continue;
      if (Op == "*")
        CdsParams->revertRow(R);
      else
        CdsParams->removeRow(R);
    }
    NumberNewParams();
    bool Stored = true;
    if (CdsParams->isDirty()) {
      TKBusyCursor Wait;
      Stored = CdsParams->submitAll();
    }
    ParamsProxy->Refilter();
    // The first refusal stops the writing; what was not written stays pending.
    if (!Stored) return Refused(CdsParams->lastError());
  }
  FApiMapper->submit();
  if (CdsApi->isDirty()) {
    // The edit keeps its cursor while the row is written back and read again.
    const int Pos = ApiName->cursorPosition();
    bool Stored = false;
    {
      TKBusyCursor Wait;
      Stored = CdsApi->submitAll();
    }
    FApiMapper->toFirst();
    ApiName->setCursorPosition(Pos);
    if (!Stored) return Refused(CdsApi->lastError());
  }
  return true;
}

void TKWebApiFrame::AddNodeExecute() {
  QTreeWidgetItem* Parent = GroupTree->currentItem();
  if (!Parent) Parent = GroupTree->topLevelItem(0);
  if (!Parent) Parent = AddTreeNode(nullptr, nkRoot, 0, {}, false);
  QString Name;
  const bool Ok = GuiInput ? GuiInput(this, "Добавить элемент API", "Введите название: ", Name)
                           : [&] {
                               bool Accepted = false;
                               Name = QInputDialog::getText(this, "Добавить элемент API", "Введите название: ",
                                                            QLineEdit::Normal, QString(), &Accepted);
                               return Accepted;
                             }();
  if (!Ok || Name.isEmpty()) return;
  const std::string N = Name.toStdString();
  const int64_t ParentID = IDOf(Parent);
  int64_t NewID = 0;
  TNodeKind Kind = nkRoot;
  try {
    TKBusyCursor Wait;
    switch (KindOf(Parent)) {
      case nkRoot:
        Kind = nkGroup;
        if (Database->List("ClassAPI", "Name=?", {N}).empty()) NewID = Database->Add("ClassAPI", {{"Name", N}});
        break;
      case nkGroup:
        Kind = nkObject;
        if (Database->List("ObjectAPI", "Name=? and ClassAPI=?", {N, ParentID}).empty())
          NewID = Database->Add("ObjectAPI", {{"Name", N}, {"ClassAPI", ParentID}});
        break;
      case nkObject:
        Kind = nkMethod;
        if (Database->List("MethodAPI", "Name=? and ObjectAPI=?", {N, ParentID}).empty())
          NewID = Database->Add("MethodAPI", {{"Name", N}, {"ObjectAPI", ParentID}, {"HttpMethod", "      "}});
        break;
      case nkMethod: return;
    }
  } catch (const std::exception& E) {
    SayFailure("TKWebApiFrame: element not added", "Элемент не добавлен", "Повторите попытку позже.",
               QString::fromStdString(E.what()));
    return;
  }
  if (NewID <= 0) return;
  FBuilding = true;
  QTreeWidgetItem* Node = AddTreeNode(Parent, Kind, NewID, Name, false);
  Parent->setExpanded(true);
  FBuilding = false;
  GroupTree->setCurrentItem(Node);
}

void TKWebApiFrame::DeleteNodeExecute() {
  QTreeWidgetItem* Node = GroupTree->currentItem();
  if (!Node || Node->childCount() > 0) return;
  const int Kind = KindOf(Node);
  const int64_t ID = IDOf(Node);
  if (Kind == nkRoot) return;
  // Nothing of the element may be written back after its row is gone.
  if (!CloseElement()) return;
  bool Deleted = false;
  try {
    TKBusyCursor Wait;
    if (Kind == nkMethod) Database->Execute("delete from MethodParams where MethodAPI=? or MethodAPI=0", {ID});
    Deleted = Database->Delete(TableOf(Kind), ID);
  } catch (const std::exception& E) {
    SayFailure("TKWebApiFrame: element not deleted", "Элемент не удалён", "Повторите попытку позже.",
               QString::fromStdString(E.what()));
  }
  if (!Deleted) {
    GroupTreeChange(Node);
    return;
  }
  delete Node;  // selects a neighbour, which loads it
  GroupTreeChange(GroupTree->currentItem());
}

void TKWebApiFrame::ExpandNodesExecute() { GroupTree->expandAll(); }

void TKWebApiFrame::CollapseNodesExecute() {
  GroupTree->collapseAll();
  if (QTreeWidgetItem* Root = GroupTree->topLevelItem(0)) Root->setExpanded(true);
}

void TKWebApiFrame::GroupTreeEdited(bool FromTree, QTreeWidgetItem* Node, const QString& S) {
  if (!Node || KindOf(Node) == nkRoot) return;
  const int Kind = KindOf(Node);
  const int64_t ID = IDOf(Node);
  if (S.isEmpty()) {
    if (FromTree) {
      // The label goes back to the stored name.
      std::optional<Json> Row;
      try {
        Row = Database->Retrieve(TableOf(Kind), ID);
      } catch (const std::exception& E) {
        // The label stays as typed.
        SayFailure("TKWebApiFrame: name not read", "Название не прочитано", "Повторите попытку позже.",
                   QString::fromStdString(E.what()));
      }
      FBuilding = true;
      if (Row) Node->setText(0, QString::fromStdString(Row->value("Name", std::string())));
      FBuilding = false;
    }
    return;
  }
  const bool Shown = FShownID == ID && FShownKind == Kind;
  if (FromTree) {
    if (Shown) ApiName->setText(S);
  } else {
    if (Node->text(0) == S) return;
    FBuilding = true;
    Node->setText(0, S);
    FBuilding = false;
  }
  // The element shown writes its name with its other pending edits, which a write of
  // the name alone and a read back would throw away. Refused, the name stays typed.
  if (Shown) {
    FlushEdits();
    return;
  }
  try {
    TKBusyCursor Wait;
    if (Database->Retrieve(TableOf(Kind), ID)) Database->Update(TableOf(Kind), ID, {{"Name", S.toStdString()}});
  } catch (const std::exception& E) {
    SayFailure("TKWebApiFrame: name not saved", "Название не сохранено", "Повторите переименование позже.",
               QString::fromStdString(E.what()));
  }
}

void TKWebApiFrame::ApiNameChange() { GroupTreeEdited(false, GroupTree->currentItem(), ApiName->text()); }

QMenu* TKWebApiFrame::PopupTreePopup() {
  auto* Menu = new QMenu(this);
  QTreeWidgetItem* Node = GroupTree->currentItem();
  static const char* const AddCaption[] = {"Добавить группу объектов", "Добавить объект", "Добавить метод", nullptr};
  static const char* const DeleteCaption[] = {nullptr, "Удалить группу объектов", "Удалить объект", "Удалить метод"};
  const int Kind = Node ? KindOf(Node) : nkRoot;
  if (Kind != nkMethod) Menu->addAction(AddCaption[Kind], this, [this] { AddNodeExecute(); });
  if (Node && Kind != nkRoot && Node->childCount() == 0)
    Menu->addAction(DeleteCaption[Kind], this, [this] { DeleteNodeExecute(); });
  Menu->addSeparator();
  Menu->addAction("Обновить API", this, [this] { RefreshAPIExecute(); });
  Menu->addSeparator();
  Menu->addAction("Развернуть все", this, [this] { ExpandNodesExecute(); });
  Menu->addAction("Свернуть все", this, [this] { CollapseNodesExecute(); });
  return Menu;
}

void TKWebApiFrame::DeleteParam() {
  const QModelIndex I = ParamsGrid->currentIndex();
  if (!I.isValid()) return;
  if (GuiQuestion(this, "Вы действительно хотите удалить выделенный параметр?", QMessageBox::Yes | QMessageBox::No) !=
      QMessageBox::Yes)
    return;
  CdsParams->removeRow(ParamsProxy->mapToSource(I).row());
  ParamsProxy->Refilter();
}

void TKWebApiFrame::InsertParam() {
  const int R = CdsParams->rowCount();
  if (!CdsParams->insertRow(R)) return;
  ParamsProxy->Refilter();
  // The new row shows at once the number and the defaults it will be written with.
  const std::pair<const char*, QVariant> Defaults[] = {
      {"OrderNum", ParamsProxy->rowCount()}, {"MethodAPI", qlonglong(FShownID)}, {"IsRequired", 0}, {"ValueType", "String"}};
  for (const auto& [Column, Value] : Defaults) CdsParams->setData(CdsParams->index(R, CdsParams->fieldIndex(Column)), Value);
  const QModelIndex Name = ParamsProxy->mapFromSource(CdsParams->index(R, CdsParams->fieldIndex("Name")));
  ParamsGrid->setCurrentIndex(Name);
  ParamsGrid->edit(Name);
}

void TKWebApiFrame::NumberNewParams() {
  const int C = CdsParams->fieldIndex("OrderNum");
  // Each new parameter is numbered as if written one after the other: the rows
  // written so far plus one.
  int Written = 0;
  for (int R = 0; R < CdsParams->rowCount(); ++R) {
    const QString Op = CdsParams->headerData(R, Qt::Vertical).toString();
    if (Op != "!" && Op != "*") ++Written;
  }
  for (int R = 0; R < CdsParams->rowCount(); ++R) {
    if (CdsParams->headerData(R, Qt::Vertical).toString() != "*") continue;
    const QModelIndex I = CdsParams->index(R, C);
    if (Empty(I.data(Qt::EditRole))) CdsParams->setData(I, ++Written);
  }
}

void TKWebApiFrame::MoveParam(int From, int To) {
  const int N = ParamsProxy->rowCount();
  if (From == To || From < 0 || To < 0 || From >= N || To >= N) return;
  const int C = CdsParams->fieldIndex("OrderNum");
  auto Add = [&](int R, int Delta) {
    const QModelIndex I = ParamsProxy->index(R, C);
    ParamsProxy->setData(I, I.data(Qt::EditRole).toInt() + Delta, Qt::EditRole);
  };
  Add(From, To - From);
  if (To > From)
    for (int R = From + 1; R <= To; ++R) Add(R, -1);
  else
    for (int R = To; R < From; ++R) Add(R, +1);
  // A refused write keeps the new numbers pending in the grid.
  if (!FlushEdits()) return;
  CdsParams->select();
  ParamsProxy->Refilter();
  NumberParams();
}

bool TKWebApiFrame::eventFilter(QObject* Watched, QEvent* E) {
  if (Watched != ParamsGrid->viewport()) return QFrame::eventFilter(Watched, E);
  switch (E->type()) {
    case QEvent::MouseButtonPress: {
      auto* M = static_cast<QMouseEvent*>(E);
      if (M->button() == Qt::LeftButton) {
        FPressPos = M->position().toPoint();
        SourceIndex = ParamsGrid->rowAt(FPressPos.y());
      }
      break;
    }
    case QEvent::MouseMove: {
      auto* M = static_cast<QMouseEvent*>(E);
      if (!(M->buttons() & Qt::LeftButton) || SourceIndex < 0) break;
      if ((M->position().toPoint() - FPressPos).manhattanLength() < QApplication::startDragDistance()) break;
      if (Empty(ParamsProxy->index(SourceIndex, CdsParams->fieldIndex("OrderNum")).data(Qt::EditRole))) break;
      auto* Drag = new QDrag(ParamsGrid);
      auto* Mime = new QMimeData;
      Mime->setData(ParamMime, QByteArray::number(SourceIndex));
      Drag->setMimeData(Mime);
      Drag->exec(Qt::MoveAction);
      return true;
    }
    case QEvent::DragEnter:
    case QEvent::DragMove: {
      auto* D = static_cast<QDropEvent*>(E);
      if (D->mimeData()->hasFormat(ParamMime)) {
        D->acceptProposedAction();
        return true;
      }
      break;
    }
    case QEvent::Drop: {
      auto* D = static_cast<QDropEvent*>(E);
      if (!D->mimeData()->hasFormat(ParamMime)) break;
      DestIndex = ParamsGrid->rowAt(D->position().toPoint().y());
      if (DestIndex < 0) DestIndex = ParamsProxy->rowCount() - 1;
      D->acceptProposedAction();
      MoveParam(SourceIndex, DestIndex);
      return true;
    }
    default: break;
  }
  return QFrame::eventFilter(Watched, E);
}

}  // namespace kweb
