# Targets built as unity builds when NORVEL_UNITY is on. A target joins once its files compile
# together: no two of its .cpp files may define the same file-local name (anonymous-namespace
# helpers, static functions, namespace-scope constants and aliases). A file that cannot share a
# batch is named in NORVEL_UNITY_EXCLUDED with its target.
set(NORVEL_UNITY_TARGETS
  # src/common, src/runtime, src/platform
  norvel_common norvel_common_stores norvel_runtime norvel_platform norvel_platform_terminal
  common_json_test common_records_test common_fs_utils_test common_stores_test runtime_test
  platform_test
  # src/nats, src/nats_client
  norvel_nats norvel_cloud norvel_nats_test_support
  nats_unit_test nats_integration_test cloud_unit_test cloud_integration_test
  # src/builtin_tools
  norvel_tool_checks norvel_builtin_tools norvel_tools_text norvel_tools_edit norvel_tools_files
  norvel_tools_image
  tools_dispatch_test tools_edit_test tools_files_test tools_image_test
  # src/ht_integration
  norvel_terminal terminal_unit_test terminal_integration_test
  # src/skills, src/plugins
  norvel_zip norvel_skills skills_test skills_market_test
  norvel_plugins plugins_test plugins_integration_test
  # src/runtime_manager, src/downloader, src/context
  norvel_runtimes norvel_downloader norvel_download_sim runtimes_unit_test runtimes_integration_test
  norvel_context context_test
  # src/shell, src/mcp, src/sandbox, src/deep_link, src/updater, src/app
  norvel_shell_core norvel_shell_headless norvel_logging
  shell_core_test shell_dispatcher_test shell_setup_test shell_logging_test
  norvel_mcp mcp_unit_test mcp_router_test
  norvel_sandbox_commands norvel_sandbox_launch sandbox_test sandbox_integration_test
  norvel_deeplink norvel_updater updater_test updater_integration_test
)

# Pairs of target and source file (as named in the target's sources) kept out of the batches.
set(NORVEL_UNITY_EXCLUDED
  # Compiles a single-header image library's implementation under its configuration macros,
  # which would otherwise reach every later file of the batch.
  norvel_tools_image detail/decode_bmp.cpp
)
