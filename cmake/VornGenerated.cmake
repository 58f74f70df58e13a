# vorn_write_file(<path> <text>)
#
# Writes a file made at configure time only when its text changes. A file rewritten at every
# configure is newer than what was built from it, so a build with nothing changed would relink
# every target that takes it as a link input (a version script) and all that links those.
function(vorn_write_file path text)
  file(WRITE ${path}.new "${text}")
  file(COPY_FILE ${path}.new ${path} ONLY_IF_DIFFERENT)
  file(REMOVE ${path}.new)
endfunction()
