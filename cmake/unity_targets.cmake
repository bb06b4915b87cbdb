# Targets built as unity builds when NORVEL_UNITY is on. A target joins once its files compile
# together: no two of its .cpp files may define the same file-local name (anonymous-namespace
# helpers, static functions, namespace-scope aliases). A file that cannot share a batch sets
# SKIP_UNITY_BUILD_INCLUSION in its folder's CMakeLists.txt.
set(NORVEL_UNITY_TARGETS
)
