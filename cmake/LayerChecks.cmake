# Proof that the layers hold: each check is a one-line source built as a consumer of a
# layer would build it (linking that layer's library, so with exactly its include roots).
# An include across the layering must fail to build with the header reported missing; a
# legal include beside it must build, so the failures are not the build failing anyway.
# Each check is its own ctest entry that builds its target in this build tree.
set(KELO_LAYER_CHECK_DIR ${CMAKE_BINARY_DIR}/layer-checks)

# kelo_layer_check(<name> <FAIL|PASS> <library the consumer links> <header>...)
function(kelo_layer_check name expect consumer)
  if(NOT TARGET ${consumer})
    return()
  endif()
  set(source ${KELO_LAYER_CHECK_DIR}/${name}.cpp)
  set(text "// Generated: ${name}\n")
  set(names "")
  foreach(header ${ARGN})
    string(APPEND text "#include ${header}\n")
    string(REGEX REPLACE "^[\"<](.*)[\">]$" "\\1" bare "${header}")
    list(APPEND names ${bare})
  endforeach()
  # A list would split into separate arguments on the test's command line.
  string(REPLACE ";" "|" names "${names}")
  file(CONFIGURE OUTPUT ${source} CONTENT "${text}")
  add_library(layer_check_${name} OBJECT EXCLUDE_FROM_ALL ${source})
  target_link_libraries(layer_check_${name} PRIVATE ${consumer})
  add_test(NAME layers.${name}
           COMMAND ${CMAKE_COMMAND} -DBUILD_DIR=${CMAKE_BINARY_DIR} -DTARGET=layer_check_${name}
                   -DEXPECT=${expect} "-DHEADERS=${names}" -P ${CMAKE_SOURCE_DIR}/cmake/RunLayerCheck.cmake)
  # Builds in one tree must not overlap.
  set_tests_properties(layers.${name} PROPERTIES RESOURCE_LOCK kelo_build_tree TIMEOUT 300)
endfunction()

# Upward and sideways includes that must not build.
kelo_layer_check(platform_sees_no_core FAIL keloplatform "\"core/Strings.h\"")
kelo_layer_check(core_sees_no_plugins FAIL kelocore "\"plugins/PluginManager.h\"")
kelo_layer_check(core_sees_no_hub FAIL kelocore "\"hub/CentralHub.h\"")
kelo_layer_check(core_sees_no_qt FAIL kelocore "<QObject>")
kelo_layer_check(protocol_sees_no_queue FAIL keloprotocol "\"queue/KeloWorkQueue.h\"")
kelo_layer_check(queue_sees_no_plugins FAIL keloqueue "\"plugins/PluginManager.h\"")
kelo_layer_check(updates_sees_no_hub FAIL keloupdates "\"hub/CentralHub.h\"")
kelo_layer_check(hub_sees_no_ui FAIL kelohub "\"ui/MainDialog3.h\"")
kelo_layer_check(hub_sees_no_qt FAIL kelohub "<QCoreApplication>")
kelo_layer_check(analysis_sees_no_queue FAIL keloanalysis "\"queue/KeloWorkQueue.h\"")
kelo_layer_check(analysis_sees_no_pagefilter FAIL keloanalysis "\"pagefilter/Skimmer_IE.h\"")
kelo_layer_check(pagefilter_sees_no_hub FAIL kelopagefilter "\"hub/CentralHub.h\"")
kelo_layer_check(platform_sees_no_pagefilter FAIL keloplatform "\"pagefilter/Skimmer_IE.h\"")
kelo_layer_check(reminders_sees_no_core FAIL keloreminderdb "\"core/Strings.h\"")
kelo_layer_check(service_sees_no_platform FAIL keloservice "\"platform/WinTypes.h\"")
kelo_layer_check(plugin_sees_no_platform FAIL kelosdk "\"platform/WinTypes.h\"")

# The same consumers with includes they are allowed.
kelo_layer_check(core_sees_platform_and_sdk PASS kelocore "\"core/KeloWorkerWindow.h\""
                 "\"platform/messages/Window.h\"" "\"sdk/KeloPluginInterface.h\"")
kelo_layer_check(updates_sees_its_layers PASS keloupdates "\"updates/UpdateManager.h\"" "\"plugins/PluginManager.h\"")
kelo_layer_check(hub_sees_its_layers PASS kelohub "\"hub/CentralHub.h\"" "\"queue/KeloWorkQueue.h\"")
kelo_layer_check(reminders_sees_platform PASS keloreminderdb "\"reminders/ReminderDatabase.h\""
                 "\"platform/folders/KnownFolders.h\"")
kelo_layer_check(pagefilter_sees_its_layers PASS kelopagefilter "\"pagefilter/Skimmer_IE.h\"" "\"analysis/KeloBrain.h\""
                 "\"platform/urlmon/InternetSession.h\"")
kelo_layer_check(service_sees_itself PASS keloservice "\"service/ServiceServer.h\"")

# A plugin author copies the interface header alone: it builds with nothing beside it.
set(sdk_alone ${KELO_LAYER_CHECK_DIR}/sdk-alone)
add_custom_command(OUTPUT ${sdk_alone}/KeloPluginInterface.h
                   COMMAND ${CMAKE_COMMAND} -E copy ${CMAKE_SOURCE_DIR}/sdk/KeloPluginInterface.h ${sdk_alone}/
                   DEPENDS ${CMAKE_SOURCE_DIR}/sdk/KeloPluginInterface.h)
file(CONFIGURE OUTPUT ${sdk_alone}/plugin.cpp
     CONTENT "#include \"KeloPluginInterface.h\"\nHRESULT Check() { return SUCCEEDED(S_OK) ? E_NOTIMPL : E_FAIL; }\n")
add_library(layer_check_sdk_alone OBJECT EXCLUDE_FROM_ALL ${sdk_alone}/plugin.cpp ${sdk_alone}/KeloPluginInterface.h)
add_test(NAME layers.sdk_header_stands_alone
         COMMAND ${CMAKE_COMMAND} -DBUILD_DIR=${CMAKE_BINARY_DIR} -DTARGET=layer_check_sdk_alone -DEXPECT=PASS
                 -P ${CMAKE_SOURCE_DIR}/cmake/RunLayerCheck.cmake)
set_tests_properties(layers.sdk_header_stands_alone PROPERTIES RESOURCE_LOCK kelo_build_tree TIMEOUT 300)
