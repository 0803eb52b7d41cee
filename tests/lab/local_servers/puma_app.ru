# The lab's Rack application under Puma, every Puma setting at its default: the files of the
# folder in LAB_SITE (GET and HEAD; Puma leaves the body out of a HEAD answer itself), and
# POST /echo answered with the length and SHA-256 of the body it read.
require "digest"

site = File.realpath(ENV.fetch("LAB_SITE"))
run(lambda do |env|
  method = env["REQUEST_METHOD"]
  path = env["PATH_INFO"]
  if method == "POST" && path == "/echo"
    body = env["rack.input"].read
    next [200, { "content-type" => "text/plain" },
          ["#{body.bytesize} #{Digest::SHA256.hexdigest(body)}"]]
  end
  unless %w[GET HEAD].include?(method)
    next [405, { "content-type" => "text/plain" }, ["method not allowed\n"]]
  end
  file = File.expand_path(path.sub(%r{\A/+}, ""), site)
  unless file.start_with?(site + "/") && File.file?(file)
    next [404, { "content-type" => "text/plain" }, ["not found\n"]]
  end
  body = File.binread(file)
  [200, { "content-type" => "application/octet-stream", "content-length" => body.bytesize.to_s },
   [body]]
end)
