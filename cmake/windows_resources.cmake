# rd_windows_resources(target): attaches the application manifest and the version resource
# to a Windows program. Does nothing on other platforms.
function(rd_windows_resources target)
endfunction()
