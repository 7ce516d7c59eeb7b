# Writes OUT as a C++ source holding the text of IN as kCatalogueJson.
file(READ "${IN}" text)
file(WRITE "${OUT}" "namespace lmtemplate {\nextern const char* const kCatalogueJson;\nconst char* const kCatalogueJson = R\"__catalogue__(${text})__catalogue__\";\n}\n")
