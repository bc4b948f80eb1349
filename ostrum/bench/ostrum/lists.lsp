(define (build n) (do ((i 0 (+ i 1)) (acc '() (cons i acc))) ((>= i n) acc)))
(do ((k 0 (+ k 1)) (total 0 (+ total (length (reverse (map (lambda (x) (* x 2)) (build 1000000)))))))
    ((>= k 3) total))
