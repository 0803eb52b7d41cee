<?php
// The lab's router for PHP's built-in server: POST /echo answers with the length and SHA-256 of
// the body it read; a file of the folder is served by the server itself, anything else is 404.
if ($_SERVER['REQUEST_METHOD'] === 'POST' && $_SERVER['REQUEST_URI'] === '/echo') {
    $body = file_get_contents('php://input');
    header('Content-Type: text/plain');
    echo strlen($body) . ' ' . hash('sha256', $body);
    return true;
}
if (is_file($_SERVER['DOCUMENT_ROOT'] . parse_url($_SERVER['REQUEST_URI'], PHP_URL_PATH))) {
    return false;
}
http_response_code(404);
header('Content-Type: text/plain');
echo "not found\n";
