# Allows every span: the read returns the data as written.
#
# input: [{"tags": {...}, "readParameters": {...}, "domainIdentity": {}}]
package virelantix

result := [["Allow"]]
