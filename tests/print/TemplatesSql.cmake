# Writes the SQL script that stores the bill templates of tests/print/templates in the
# provider test database (run after tests/sql/provider.sql, in the same isql session or
# on its own): the template of the restaurant front's bill goes into PARAMS of its
# u_settings row. Binary literals keep the bytes exactly; long templates go in pieces.
#
#   cmake -DTEMPLATES_DIR=<dir> -DOUTPUT=<file> -P TemplatesSql.cmake
cmake_minimum_required(VERSION 3.25)

set(CHUNK 16000)  # hexadecimal digits per statement: well below the statement limit

function(template_sql FILE WHERE OUT_VAR)
  file(READ "${FILE}" HEX HEX)
  string(LENGTH "${HEX}" LEN)
  get_filename_component(NAME "${FILE}" NAME)
  set(SQL "/* ${NAME} */\n")
  set(POS 0)
  set(FIRST TRUE)
  while(POS LESS LEN)
    string(SUBSTRING "${HEX}" ${POS} ${CHUNK} PART)
    if(FIRST)
      string(APPEND SQL "UPDATE U_SETTINGS SET PARAMS = x'${PART}' WHERE ${WHERE};\n")
      set(FIRST FALSE)
    else()
      string(APPEND SQL "UPDATE U_SETTINGS SET PARAMS = PARAMS || x'${PART}' WHERE ${WHERE};\n")
    endif()
    math(EXPR POS "${POS} + ${CHUNK}")
  endwhile()
  set(${OUT_VAR} "${SQL}" PARENT_SCOPE)
endfunction()

set(SQL "/* Made from tests/print/templates by tests/print/TemplatesSql.cmake: edit the templates, not this file. */\n")
template_sql("${TEMPLATES_DIR}/bill.fr3" "(UID = 'PUBLIC') AND (OBJECT = 'REST_FRONT') AND (SUB_OBJECT = 'SCHET')" PART)
string(APPEND SQL "${PART}COMMIT;\n")
file(WRITE "${OUTPUT}.tmp" "${SQL}")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
