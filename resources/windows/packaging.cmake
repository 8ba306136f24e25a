# Makes the portable zip and the installer from the staged portable folder:
#   cmake -DSTAGE=<folder> -DVERSION=<a.b.c.d> -DOUT=<folder> -DNSI=<installer.nsi>
#         -DMAKENSIS=<makensis> -P packaging.cmake
# The installer's lists of files are written from the folder, so that the
# uninstaller removes exactly what was installed.
cmake_minimum_required(VERSION 3.16)
file(GLOB_RECURSE files RELATIVE ${STAGE} ${STAGE}/*)
list(SORT files)
set(install_lines "")
set(uninstall_lines "")
set(folders "")
set(current "")
foreach(file IN LISTS files)
    get_filename_component(folder ${file} DIRECTORY)
    string(REPLACE "/" "\\" windows_file "${file}")
    string(REPLACE "/" "\\" windows_folder "${folder}")
    if(NOT folder STREQUAL current OR install_lines STREQUAL "")
        string(APPEND install_lines "SetOutPath \"$INSTDIR\\${windows_folder}\"\n")
        set(current "${folder}")
    endif()
    string(APPEND install_lines "File \"${STAGE}/${file}\"\n")
    string(APPEND uninstall_lines "Delete \"$INSTDIR\\${windows_file}\"\n")
    while(NOT folder STREQUAL "")
        list(APPEND folders "${folder}")
        get_filename_component(folder ${folder} DIRECTORY)
    endwhile()
endforeach()
string(APPEND install_lines "SetOutPath \"$INSTDIR\"\n")
# Deepest first, each only once it is empty.
list(REMOVE_DUPLICATES folders)
list(SORT folders)
list(REVERSE folders)
foreach(folder IN LISTS folders)
    string(REPLACE "/" "\\" windows_folder "${folder}")
    string(APPEND uninstall_lines "RMDir \"$INSTDIR\\${windows_folder}\"\n")
endforeach()
file(WRITE ${OUT}/installer-files.nsh "${install_lines}")
file(WRITE ${OUT}/uninstaller-files.nsh "${uninstall_lines}")

set(base tambrel-${VERSION}-win64)
execute_process(
    COMMAND ${MAKENSIS} -V2 -DVERSION=${VERSION} -DSTAGE=${STAGE}
        -DOUTFILE=${OUT}/${base}-setup.exe -DFILES=${OUT}/installer-files.nsh
        -DUNFILES=${OUT}/uninstaller-files.nsh ${NSI}
    RESULT_VARIABLE status)
if(NOT status EQUAL 0)
    message(FATAL_ERROR "makensis failed")
endif()

# The portable copy: the same folder, named Tambrel, zipped.
file(REMOVE_RECURSE ${OUT}/portable)
file(COPY ${STAGE}/ DESTINATION ${OUT}/portable/Tambrel)
file(REMOVE ${OUT}/${base}.zip)
execute_process(COMMAND ${CMAKE_COMMAND} -E tar cf ${OUT}/${base}.zip --format=zip Tambrel
    WORKING_DIRECTORY ${OUT}/portable RESULT_VARIABLE status)
if(NOT status EQUAL 0)
    message(FATAL_ERROR "zipping the portable copy failed")
endif()
